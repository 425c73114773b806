// Opening the session database: its folder, the connection, the schema at version 7
// and the upgrade of older files.
#include "history/history_store.hpp"

#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/time.hpp"

namespace history {

namespace {

constexpr std::int64_t kSchemaVersion = 7;

constexpr const char* kSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  mode TEXT NOT NULL,
  engine TEXT NOT NULL,
  created_at TEXT NOT NULL,
  duration_ms INTEGER,
  source_path TEXT,
  title TEXT,
  summary TEXT,
  summary_status TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_created ON sessions(created_at);
CREATE TABLE IF NOT EXISTS session_sources (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  PRIMARY KEY (session_id, source)
);
CREATE TABLE IF NOT EXISTS segments (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  text TEXT NOT NULL,
  confidence REAL,
  speaker_label TEXT
);
CREATE INDEX IF NOT EXISTS idx_segments_session ON segments(session_id, start_ms);
)sql";

constexpr const char* kSearchIndexSql = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS segments_fts USING fts5(
  text,
  content='segments',
  content_rowid='rowid',
  tokenize='unicode61'
);
CREATE TRIGGER IF NOT EXISTS segments_ai AFTER INSERT ON segments BEGIN
  INSERT INTO segments_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER IF NOT EXISTS segments_ad AFTER DELETE ON segments BEGIN
  INSERT INTO segments_fts(segments_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER IF NOT EXISTS segments_au AFTER UPDATE OF text ON segments BEGIN
  INSERT INTO segments_fts(segments_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
  INSERT INTO segments_fts(rowid, text) VALUES (new.rowid, new.text);
END;
)sql";

std::expected<std::int64_t, std::string> read_schema_version(sqlite::Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("query returned no rows"));
  return statement->integer(0);
}

// Asks for WAL mode; the answer is the mode in effect afterwards.
std::expected<std::string, std::string> journal_mode_wal(sqlite::Connection& connection) {
  auto statement = connection.prepare("PRAGMA journal_mode = WAL");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("query returned no rows"));
  return statement->text(0);
}

// Whether `sessions` lacks the column; a failed check counts as missing, so the
// ALTER runs and reports the real problem.
bool column_missing(sqlite::Connection& connection, std::string_view name) {
  auto statement = connection.prepare("SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = ?1");
  if (!statement || !statement->bind(1, name)) return true;
  auto row = statement->step();
  if (!row || !*row) return true;
  auto count = statement->integer(0);
  return !count || *count == 0;
}

std::expected<void, std::string> upgrade(sqlite::Connection& connection) {
  if (auto done = connection.execute_batch("DROP TABLE IF EXISTS history;"); !done) {
    return std::unexpected(fmt::format("failed to drop legacy history table: {}", done.error()));
  }
  if (column_missing(connection, "source_path")) {
    if (auto done = connection.execute_batch("ALTER TABLE sessions ADD COLUMN source_path TEXT;"); !done) {
      return std::unexpected(fmt::format("failed to add source_path column: {}", done.error()));
    }
  }
  // The names are fixed here, never outside input, so building the ALTER text is safe.
  for (std::string_view name : {"title", "summary", "summary_status"}) {
    if (!column_missing(connection, name)) continue;
    if (auto done = connection.execute_batch(fmt::format("ALTER TABLE sessions ADD COLUMN {} TEXT;", name)); !done) {
      return std::unexpected(fmt::format("failed to add {} column: {}", name, done.error()));
    }
  }
  if (auto rebuilt = rebuild_search_index(connection); !rebuilt) return std::unexpected(rebuilt.error());
  if (auto done = connection.execute_batch(fmt::format("PRAGMA user_version = {};", kSchemaVersion)); !done) {
    return std::unexpected(fmt::format("failed to update db schema version: {}", done.error()));
  }
  return {};
}

std::filesystem::path beside(const std::filesystem::path& path, std::string_view suffix) {
  return std::filesystem::path(path.string() + std::string(suffix));
}

bool holds_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

// When the file was last written, "2027-01-04 18:05:09 UTC"; "an unknown time" when that
// cannot be read.
std::string written_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "an unknown time";
  const common::time::TimePoint time{std::chrono::seconds(info.st_mtim.tv_sec)};
  return common::time::format_utc(time, "%Y-%m-%d %H:%M:%S UTC");
}

// Whether the connection can read the database at all: opening reads nothing yet.
std::expected<void, std::string> probe(sqlite::Connection& connection) {
  auto statement = connection.prepare("SELECT COUNT(*) FROM sqlite_schema");
  if (!statement) return std::unexpected(statement.error());
  if (auto row = statement->step(); !row) return std::unexpected(row.error());
  return {};
}

std::expected<void, std::string> copy_into(const std::filesystem::path& from, int to) {
  auto source = common::files::open_regular_file(from, std::numeric_limits<std::uint64_t>::max());
  if (!source) return std::unexpected(fmt::format("{}: {}", from.string(), source.error()));
  std::vector<char> block(std::size_t{1} << 20);
  for (;;) {
    auto got = common::files::read_fd(source->fd.get(), block);
    if (!got) return std::unexpected(fmt::format("{}: {}", from.string(), got.error()));
    if (*got == 0) return {};
    if (auto written = common::files::write_fd(to, std::string_view(block.data(), *got)); !written) {
      return std::unexpected(written.error());
    }
  }
}

// The library read from a private copy (owner-only, in the temporary folder): SQLite gets
// the writable folder it needs to take in the write-ahead log, or to roll back a write a
// crash cut short, which it cannot do on the read-only file system. The copy is then one
// self-contained file, opened read-only; its owner removes it when the store closes.
std::expected<std::pair<sqlite::Connection, common::files::TempFile>, std::string> read_through_copy(
    const std::filesystem::path& path) {
  auto copy = common::files::TempFile::create_named("library-", ".db");
  if (!copy) return std::unexpected(fmt::format("{}: {}", common::paths::temp_dir().string(), copy.error()));
  if (auto copied = copy_into(path, copy->fd()); !copied) return std::unexpected(copied.error());
  if (auto closed = copy->close(); !closed) return std::unexpected(closed.error());
  std::vector<common::files::TempFile> logs;
  for (std::string_view suffix : {"-wal", "-journal"}) {
    const auto log = beside(path, suffix);
    if (!std::filesystem::exists(log)) continue;
    auto made = common::files::TempFile::create(beside(copy->path(), suffix));
    if (!made) return std::unexpected(fmt::format("{}: {}", beside(copy->path(), suffix).string(), made.error()));
    if (auto copied = copy_into(log, made->fd()); !copied) return std::unexpected(copied.error());
    if (auto closed = made->close(); !closed) return std::unexpected(closed.error());
    logs.push_back(std::move(*made));
  }
  {
    auto writer = sqlite::Connection::open(copy->path());
    if (!writer) return std::unexpected(writer.error());
    // The first read takes in the log (or rolls back); leaving WAL mode folds it into the file.
    if (auto read = probe(*writer); !read) return std::unexpected(read.error());
    if (auto done = writer->execute_batch("PRAGMA journal_mode = DELETE;"); !done) {
      return std::unexpected(done.error());
    }
  }
  std::error_code ignored;
  std::filesystem::remove(beside(copy->path(), "-shm"), ignored);
  logs.clear();
  auto reader = sqlite::Connection::open_read_only(copy->path());
  if (!reader) return std::unexpected(reader.error());
  reader->show_as(path);
  if (auto read = probe(*reader); !read) return std::unexpected(read.error());
  return std::pair{std::move(*reader), std::move(*copy)};
}

struct ReadOnlyLibrary {
  sqlite::Connection connection;
  std::optional<common::files::TempFile> copy;
};

// A library on a read-only file system, with every session it holds. Its write-ahead log
// (or a rollback journal a crash left) may hold the newest commits: SQLite reads them in
// place where the log's index file is there; else from a private copy. Where neither can
// be had, the library is refused, naming the sessions that would be missing: a list
// without them would look complete.
std::expected<ReadOnlyLibrary, std::string> open_read_only_library(const std::filesystem::path& path) {
  const auto wal = beside(path, "-wal");
  const bool logged = holds_bytes(wal) || holds_bytes(beside(path, "-journal"));
  if (!logged) {
    // Only the main file holds sessions, and nothing can change it.
    auto connection = sqlite::Connection::open_immutable(path);
    if (!connection) return std::unexpected(fmt::format("failed to open history db: {}", connection.error()));
    return ReadOnlyLibrary{std::move(*connection), std::nullopt};
  }
  if (holds_bytes(wal) && std::filesystem::exists(beside(path, "-shm"))) {
    if (auto connection = sqlite::Connection::open_read_only(path); connection && probe(*connection)) {
      return ReadOnlyLibrary{std::move(*connection), std::nullopt};
    }
  }
  auto copied = read_through_copy(path);
  if (!copied) {
    const auto log = holds_bytes(wal) ? wal : beside(path, "-journal");
    return std::unexpected(fmt::format(
        "failed to open history db: the session database is on a read-only file system and its log {} cannot be "
        "read there: the sessions saved between {} and {} would be missing, so the library is not shown (a copy "
        "to read it from could not be made: {})",
        log.string(), written_at(path), written_at(log), copied.error()));
  }
  return ReadOnlyLibrary{std::move(copied->first), std::move(copied->second)};
}

}  // namespace

// Whether the folder holding `path` is on a file system mounted read-only.
static bool on_read_only_file_system(const std::filesystem::path& path) {
  struct statvfs info{};
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

std::filesystem::path database_path() { return common::paths::product_dir() / "history.db"; }

std::string new_id(std::string_view prefix) { return fmt::format("{}-{}", prefix, common::time::nanos_stamp()); }

std::expected<void, std::string> rebuild_search_index(sqlite::Connection& connection) {
  if (auto done = connection.execute_batch("INSERT INTO segments_fts(segments_fts) VALUES ('rebuild');"); !done) {
    return std::unexpected(fmt::format("failed to rebuild search index: {}", done.error()));
  }
  return {};
}

std::expected<HistoryStore, std::string> HistoryStore::open() { return open_at(database_path()); }

std::expected<HistoryStore, std::string> HistoryStore::open_at(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("failed to create history dir: {}", ec.message()));
  }
  // A library on a read-only file system is listed and searched, every save refused as
  // read-only.
  const bool read_only_file_system = on_read_only_file_system(path);
  std::optional<common::files::TempFile> copy;
  std::expected<sqlite::Connection, std::string> connection = std::unexpected(std::string());
  if (read_only_file_system && std::filesystem::exists(path)) {
    auto library = open_read_only_library(path);
    if (!library) return std::unexpected(library.error());
    connection = std::move(library->connection);
    copy = std::move(library->copy);
  } else {
    connection = sqlite::Connection::open(path);
    if (!connection) return std::unexpected(fmt::format("failed to open history db: {}", connection.error()));
  }
  // WAL, not the rollback journal: readers and the writer never wait for each other,
  // so searches run beside saves (SearchReader). The mode stays with the file, for the
  // command-line program too. Where it cannot be had (a file system without shared
  // memory, another program holding the file), the file keeps its journal and
  // searches stay on this connection.
  std::optional<std::filesystem::path> wal_path;
  if (auto mode = journal_mode_wal(*connection); mode && *mode == "wal" && !read_only_file_system) wal_path = path;
  if (auto done = connection->execute_batch(kSchemaSql); !done) {
    return std::unexpected(fmt::format("failed to initialize history schema: {}", done.error()));
  }
  if (auto done = connection->execute_batch(kSearchIndexSql); !done) {
    return std::unexpected(fmt::format("failed to initialize search index: {}", done.error()));
  }
  if (auto done = connection->execute_batch("PRAGMA foreign_keys = ON;"); !done) {
    return std::unexpected(fmt::format("failed to enable history foreign keys: {}", done.error()));
  }
  auto version = read_schema_version(*connection);
  if (!version) return std::unexpected(fmt::format("failed to read db schema version: {}", version.error()));
  if (*version < kSchemaVersion) {
    if (auto upgraded = upgrade(*connection); !upgraded) return std::unexpected(upgraded.error());
  }
  return HistoryStore(std::move(*connection), std::move(wal_path), std::move(copy));
}

std::optional<SearchReader> HistoryStore::search_reader() const {
  if (!wal_path_) return std::nullopt;
  return SearchReader(*wal_path_);
}

}  // namespace history
