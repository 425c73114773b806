// The RAII SQLite layer: connections, statements, typed binding and column reads.
#include "history/sqlite.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace history::sqlite {

namespace {

// How long SQLite keeps retrying a lock held elsewhere before it gives up with SQLITE_BUSY, and so
// how long the calling thread can block on it. The comment on open() in the header repeats the
// number, so change both together.
constexpr int kBusyTimeoutMs = 5000;

// Why the file, or the folder its journal goes into, cannot be written: EROFS, EPERM
// (immutable), EACCES, or 0. SQLite's own record of the system's error is often gone by
// the time a failed commit returns, so the file is asked again.
int write_refusal(const std::string& file) {
  // The file is asked first, then its folder. A file that does not exist yet gives ENOENT, which
  // is passed over, so a missing file in a folder without write permission is still reported as
  // EACCES, through the folder.
  for (const auto& path : {std::filesystem::path(file), std::filesystem::path(file).parent_path()}) {
    if (::access(path.c_str(), W_OK) == 0) continue;
    // errno belongs to the access() call just above; any call put between the two could overwrite
    // it.
    if (errno == EROFS || errno == EPERM || errno == EACCES) return errno;
  }
  return 0;
}

// SQLite's own text, or, where that leaves the user guessing ("disk I/O error"), what is
// wrong and with which file: read-only, on a full disk, not a database. `text` is the
// failure's text where SQLite handed it over itself.
std::string message_of(sqlite3* db, int rc, std::string text = {}, std::string file = {}) {
  // Without a handle there is no connection to ask for a text or a file name, so the code's
  // generic text has to do.
  if (!db) return text.empty() ? sqlite3_errstr(rc) : text;
  if (text.empty()) text = sqlite3_errmsg(db);
  if (file.empty()) {
    // An in-memory or temporary database has an empty name here; the text is then returned bare,
    // since there is no file to name.
    const char* name = sqlite3_db_filename(db, "main");
    if (name) file = name;
  }
  if (file.empty()) return text;
  // Extended codes keep the primary code in their low byte. SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, which is SQLITE_IOERR, so one case covers the whole family.
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return fmt::format("the disk holding the session database is full: {} ({})", file, text);
    case SQLITE_NOTADB:
      return fmt::format("the file is not a database: {}", file);
    case SQLITE_CORRUPT:
      return fmt::format("the session database is damaged: {} ({})", file, text);
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
      break;
    default:
      // Texts such as "database is locked" explain themselves and pass through unchanged.
      return text;
  }
  // Asked about the name to be shown, so for a connection with show_as() set the answer concerns
  // that file and not the copy actually opened.
  if (const int refusal = write_refusal(file)) {
    if (refusal == EROFS) return fmt::format("the session database is on a read-only file system: {} ({})", file, text);
    return fmt::format("the session database is read-only: {} ({}: {})", file, text, std::strerror(refusal));
  }
  // Reached when neither file nor folder reports a refusal, for instance on a write through a
  // connection that was itself opened read-only.
  if ((rc & 0xff) == SQLITE_READONLY) return fmt::format("the session database is read-only: {} ({})", file, text);
  if (const int system_error = sqlite3_system_errno(db)) {
    return fmt::format("{}: {} ({})", text, file, std::strerror(system_error));
  }
  return fmt::format("{}: {}", text, file);
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection

std::expected<Connection, std::string> Connection::open(const std::filesystem::path& path) {
  return open_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, path.string());
}

std::expected<Connection, std::string> Connection::open_read_only(const std::filesystem::path& path) {
  return open_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, path.string());
}

std::expected<Connection, std::string> Connection::open_immutable(const std::filesystem::path& path) {
  // A URI's path is percent-encoded; every byte but the plainly safe ones is.
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    // Bytes such as '?', '#' and '%' have a meaning in a URI and would cut the path short or
    // change it. "/a b?.db" becomes "file:/a%20b%3F.db?immutable=1".
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  uri += "?immutable=1";
  // The plain path goes along with the URI so that a failure to open names the file as the user
  // knows it.
  return open_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, uri);
}

std::expected<Connection, std::string> Connection::open_flags(const std::filesystem::path& path, int flags,
                                                              const std::string& name) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  // The handle exists even when opening failed; it is closed by its owner either way.
  Connection connection(db);
  // The path is passed in because a handle that failed to open may have no file name to give. The
  // message is built before `connection` goes out of scope and closes the handle it reads from.
  if (rc != SQLITE_OK) return std::unexpected(message_of(db, rc, {}, path.string()));
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(message_of(db, rc));
  return connection;
}

// The source is left with a null handle, so its destructor closes nothing and the connection keeps
// exactly one owner.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), shown_file_(std::move(other.shown_file_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // With statements still unfinalized, sqlite3_close_v2 puts off the real closing until the last
    // of them is finalized, where sqlite3_close would refuse with SQLITE_BUSY.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    shown_file_ = std::move(other.shown_file_);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

// Execution stops at the first failing statement. Those before it keep their effect unless the
// batch runs inside a transaction that is then rolled back.
std::expected<void, std::string> Connection::execute_batch(const std::string& sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return {};
  // The error text is SQLite's own allocation: it is copied into the message first and freed
  // afterwards. It stays null when SQLite supplies none, and message_of then asks the connection.
  std::string message = message_of(db_, rc, error ? error : "", shown_file_);
  sqlite3_free(error);
  return std::unexpected(std::move(message));
}

// The transaction keeps the connection's address, so the connection must neither move nor be
// destroyed while the transaction is live. If BEGIN fails no Transaction is made, and nothing is
// left to roll back.
std::expected<Transaction, std::string> Transaction::begin_immediate(Connection& connection) {
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE;"); !begun) return std::unexpected(begun.error());
  return Transaction(connection);
}

std::expected<void, std::string> Transaction::commit() {
  if (!connection_) return std::unexpected(std::string("transaction is not active"));
  auto committed = connection_->execute_batch("COMMIT;");
  if (committed) {
    connection_ = nullptr;
    return {};
  }
  // A COMMIT that fails as busy leaves the transaction open, so it is ended here. The caller
  // cannot simply commit again; it has to begin anew and repeat its writes. `committed` already
  // owns its error text, which the rollback cannot disturb.
  rollback();
  return committed;
}

// Also runs from the destructor, hence noexcept, and does nothing the second time because the
// pointer is cleared.
void Transaction::rollback() noexcept {
  if (!connection_) return;
  // A failed commit may already have ended the transaction; then there is nothing to undo.
  sqlite3* db = connection_->handle();
  // Autocommit is off (0) only inside a transaction. SQLite may end one by itself on errors such
  // as a full disk, and a ROLLBACK would then fail. sqlite3_exec is called directly because
  // execute_batch builds strings, which can throw.
  if (sqlite3_get_autocommit(db) == 0) (void)sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  connection_ = nullptr;
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so `sql` needs no terminating zero. Only the first statement in the text
  // is compiled; for several, use execute_batch.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(message_of(db_, rc, {}, shown_file_));
  }
  // Empty text or a lone comment compiles successfully to no statement at all; stopping here means
  // a Statement is never built around null.
  if (!stmt) return std::unexpected(std::string("not a statement"));
  return Statement(db_, stmt, shown_file_);
}

std::expected<std::int64_t, std::string> Connection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto done = statement->run(); !done) return std::unexpected(done.error());
  return changes();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      shown_file_(std::move(other.shown_file_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before its pointer is replaced, or it would leak and
    // keep its connection from closing fully.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    shown_file_ = std::move(other.shown_file_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Turns the result of each bind into a message. An index outside the statement's parameters gives
// SQLITE_RANGE, and binding after step() without a reset() gives SQLITE_MISUSE; both take
// message_of's default branch.
std::expected<void, std::string> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(message_of(db_, rc, {}, shown_file_));
}

std::expected<void, std::string> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view's buffer may go away
  // before step().
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, std::string> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, std::string> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, std::string> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

std::expected<void, std::string> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  // A present but empty string is stored as empty text, distinct from the NULL of an absent one;
  // optional_text keeps the same distinction on reading.
  return bind(index, std::string_view(*text));
}

std::expected<void, std::string> Statement::bind(int index, std::uint64_t value) {
  // SQLite integers are signed. 9223372036854775807 still fits; one more would turn negative in
  // the cast, and unsigned_integer would then reject the row on reading.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(fmt::format("integer too large to store: {}", value));
  }
  return bind(index, static_cast<std::int64_t>(value));
}

std::expected<void, std::string> Statement::bind(int index, std::optional<std::uint64_t> value) {
  if (!value) return bind_null(index);
  return bind(index, *value);
}

std::expected<void, std::string> Statement::bind(int index, std::optional<float> value) {
  if (!value) return bind_null(index);
  // SQLite stores a NaN as NULL anyway; say so explicitly.
  if (std::isnan(*value)) return bind_null(index);
  // Widening to double is exact, so optional_real's narrowing gives back the very same float.
  return bind(index, static_cast<double>(*value));
}

// The column readers are meaningful only after this has returned true, and only until the next
// step() or reset().
std::expected<bool, std::string> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(message_of(db_, rc, {}, shown_file_));
}

// Leaves the statement un-reset: call reset() before binding new values for another run.
std::expected<void, std::string> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::expected<void, std::string> Statement::reset() {
  // SQLite rewinds the statement in any case; an error here repeats that of the last step() and is
  // not a new one. Bound values survive a reset until they are bound again.
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(message_of(db_, rc, {}, shown_file_));
  return {};
}

std::string Statement::type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return fmt::format("invalid column type {} at index: {}, name: {}", type_name(sqlite3_column_type(stmt_, column)),
                     column, name ? name : "");
}

std::expected<std::string, std::string> Statement::text(int column) const {
  // The type is checked before the value is fetched because sqlite3_column_text converts: an
  // integer 5 would quietly come back as "5", and the column's type is undefined after a
  // conversion.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(type_error(column));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text, so it is the byte length of that UTF-8 text. Using it keeps
  // any zero bytes inside the value.
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

std::expected<std::optional<std::string>, std::string> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto value = text(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>{std::move(*value)};
}

std::expected<std::int64_t, std::string> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(type_error(column));
  return sqlite3_column_int64(stmt_, column);
}

std::expected<std::uint64_t, std::string> Statement::unsigned_integer(int column) const {
  auto value = integer(column);
  if (!value) return std::unexpected(value.error());
  // A stored -1 would otherwise come out as 18446744073709551615.
  if (*value < 0) return std::unexpected(fmt::format("integer {} out of range at index: {}", *value, column));
  return static_cast<std::uint64_t>(*value);
}

std::expected<std::optional<std::uint64_t>, std::string> Statement::optional_unsigned(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::uint64_t>{};
  auto value = unsigned_integer(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint64_t>{*value};
}

std::expected<std::optional<float>, std::string> Statement::optional_real(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_NULL:
      return std::optional<float>{};
    // A whole number may be stored as an integer, so 1 is accepted and read as 1.0. A float holds
    // integers exactly only up to 16777216; 16777217 reads as 16777216.
    case SQLITE_INTEGER:
      return std::optional<float>{static_cast<float>(sqlite3_column_int64(stmt_, column))};
    case SQLITE_FLOAT:
      return std::optional<float>{static_cast<float>(sqlite3_column_double(stmt_, column))};
    default:
      return std::unexpected(type_error(column));
  }
}

}  // namespace history::sqlite
