// Opening the session database: its folder, the connection, the schema at version 7
// and the upgrade of older files.
#include "history/history_store.hpp"

#include <system_error>

#include <sys/statvfs.h>

#include <fmt/format.h>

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
  // A WAL file on a read-only file system cannot be read the usual way (its shared-memory file
  // cannot be made), so there it is opened as the unchanging file it is: listed and searched,
  // every save refused as read-only.
  const bool read_only_file_system = on_read_only_file_system(path);
  auto connection = read_only_file_system && std::filesystem::exists(path) ? sqlite::Connection::open_immutable(path)
                                                                             : sqlite::Connection::open(path);
  if (!connection) return std::unexpected(fmt::format("failed to open history db: {}", connection.error()));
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
  return HistoryStore(std::move(*connection), std::move(wal_path));
}

std::optional<SearchReader> HistoryStore::search_reader() const {
  if (!wal_path_) return std::nullopt;
  return SearchReader(*wal_path_);
}

}  // namespace history
