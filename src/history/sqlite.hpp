// A small RAII layer over SQLite: one owner for each connection and each statement,
// values only through bound parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace history::sqlite {

class Statement;

// One open database connection; closed when dropped.
class Connection {
 public:
  // Read-write, created when missing, without SQLite's per-connection mutex (the
  // owner serialises use), extended result codes on, 5000 ms busy time-out.
  static std::expected<Connection, std::string> open(const std::filesystem::path& path);
  // The same, read-only, and only when the file exists.
  static std::expected<Connection, std::string> open_read_only(const std::filesystem::path& path);
  // Read-only without locks or the shared-memory file WAL needs (SQLite's "immutable"), for a
  // file on a read-only file system, which nothing can change while it is open.
  static std::expected<Connection, std::string> open_immutable(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements that take no parameters (schema text, pragmas).
  std::expected<void, std::string> execute_batch(const std::string& sql);
  std::expected<Statement, std::string> prepare(std::string_view sql);
  // Prepares, binds nothing and runs one statement to its end; returns the changed rows.
  std::expected<std::int64_t, std::string> execute(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The text of the most recent failure on this connection ("database is locked").
  std::string last_error() const;
  sqlite3* handle() const { return db_; }

  // Names `file` instead of the file opened in the texts of failures on this connection and
  // its statements: for a private copy read in place of the user's library, whose failures
  // (a save refused as read-only) concern the library, not the copy.
  void show_as(const std::filesystem::path& file) { shown_file_ = file.string(); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // `name` is the path, or a "file:" URI for it when `flags` hold SQLITE_OPEN_URI.
  static std::expected<Connection, std::string> open_flags(const std::filesystem::path& path, int flags,
                                                           const std::string& name);
  sqlite3* db_ = nullptr;
  std::string shown_file_;  // empty: the file opened
};

// One write transaction (BEGIN IMMEDIATE); rolled back when dropped uncommitted, so
// an early return or an exception never leaves it open on the connection.
class Transaction {
 public:
  // The immediate form takes the write lock up front, so another process's writer
  // makes us wait out the busy time-out instead of failing half-way through.
  static std::expected<Transaction, std::string> begin_immediate(Connection& connection);

  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // Commits; on failure the transaction is rolled back and the error returned.
  std::expected<void, std::string> commit();
  void rollback() noexcept;

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;  // null once committed or rolled back
};

// One prepared statement; finalized when dropped. Parameter and column indexes
// follow SQLite: parameters from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::expected<void, std::string> bind(int index, std::string_view text);
  std::expected<void, std::string> bind(int index, std::int64_t value);
  std::expected<void, std::string> bind(int index, double value);
  std::expected<void, std::string> bind_null(int index);
  std::expected<void, std::string> bind(int index, const std::optional<std::string>& text);
  std::expected<void, std::string> bind(int index, std::optional<std::uint64_t> value);
  std::expected<void, std::string> bind(int index, std::optional<float> value);
  // Unsigned values above the signed 64-bit range are refused rather than wrapped.
  std::expected<void, std::string> bind(int index, std::uint64_t value);

  // Advances to the next row: true while a row is available, false at the end.
  std::expected<bool, std::string> step();
  // Runs the statement to its end, ignoring any rows.
  std::expected<void, std::string> run();
  std::expected<void, std::string> reset();

  // Typed column reads; a value of another type fails with a conversion text
  // that names the column ("invalid column type Null at index: 0, name: id").
  std::expected<std::string, std::string> text(int column) const;
  std::expected<std::optional<std::string>, std::string> optional_text(int column) const;
  std::expected<std::int64_t, std::string> integer(int column) const;
  // A non-negative integer.
  std::expected<std::uint64_t, std::string> unsigned_integer(int column) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_unsigned(int column) const;
  // NULL, an integer or a real, taken as a 32-bit float.
  std::expected<std::optional<float>, std::string> optional_real(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::string shown_file)
      : db_(db), stmt_(stmt), shown_file_(std::move(shown_file)) {}
  std::string type_error(int column) const;
  std::expected<void, std::string> check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string shown_file_;  // as the connection's
};

}  // namespace history::sqlite
