// The database file: a fresh open, upgrades of older layouts, reopening, and the
// full-text index following every change of the segments.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "history_fixture.hpp"

namespace {

using namespace history_test;

// Every object of the file with its SQL, in a stable order.
std::vector<std::string> schema_dump(history::sqlite::Connection& connection) {
  // Indexes that SQLite makes itself have a NULL sql column, and joining NULL with || would turn
  // the whole line into NULL.
  auto statement = connection.prepare("SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(statement);
  std::vector<std::string> lines;
  while (statement && statement->step().value_or(false)) lines.push_back(statement->text(0).value_or("?"));
  return lines;
}

// Each column comes out as name, type and NOT NULL flag, in table order, so columns added by an
// upgrade stand at the end. The flag of id is 0 because a TEXT primary key does not imply NOT NULL
// in SQLite.
std::vector<std::string> session_columns(history::sqlite::Connection& connection) {
  auto statement = connection.prepare("SELECT name || ' ' || type || ' ' || \"notnull\" FROM pragma_table_info('sessions') ORDER BY cid");
  EXPECT_TRUE(statement);
  std::vector<std::string> columns;
  while (statement && statement->step().value_or(false)) columns.push_back(statement->text(0).value_or("?"));
  return columns;
}

// The word goes to MATCH as it is, without the quoting that build_match_expression does, so
// callers must pass one plain word and no FTS5 operators.
std::int64_t fts_hits(history::sqlite::Connection& connection, const std::string& word) {
  auto statement = connection.prepare("SELECT COUNT(*) FROM segments_fts WHERE segments_fts MATCH ?1");
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->bind(1, std::string_view(word)));
  EXPECT_TRUE(statement->step().value_or(false));
  return statement->integer(0).value_or(-1);
}

// FTS5's own consistency check of an external-content index against its table.
void expect_index_consistent(history::sqlite::Connection& connection) {
  // The rank value of 1 makes the check compare the index with the rows of the segments table.
  // Without it only the index's own structure would be checked.
  auto done = connection.execute_batch("INSERT INTO segments_fts(segments_fts, rank) VALUES ('integrity-check', 1);");
  EXPECT_TRUE(done) << done.error();
}

TEST(SessionDatabase, FreshOpenCreatesFolderAndEveryObjectAtVersion7) {
  auto path = fresh_db_path();
  // The missing folder is the precondition of this test: only then does the file's existence below
  // show that opening creates the folder too.
  ASSERT_FALSE(std::filesystem::exists(path.parent_path()));
  { auto store = open_store(path); }
  ASSERT_TRUE(std::filesystem::exists(path));

  auto connection = raw_connection(path);
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 7);
  std::vector<std::string> names;
  // The filters drop the automatic primary key indexes and the shadow tables of FTS5. The
  // underscore in LIKE stands for one character, so the second pattern needs something after
  // "segments_fts" and leaves the virtual table itself in the list.
  auto statement = connection.prepare(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' "
      "AND name NOT LIKE 'segments_fts_%' ORDER BY name");
  ASSERT_TRUE(statement);
  while (statement->step().value_or(false)) names.push_back(*statement->text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"index idx_segments_session", "index idx_sessions_created",
                                             "table segments", "trigger segments_ad", "trigger segments_ai",
                                             "trigger segments_au", "table segments_fts", "table session_sources",
                                             "table sessions"}));
  EXPECT_EQ(session_columns(connection),
            (std::vector<std::string>{"id TEXT 0", "mode TEXT 1", "engine TEXT 1", "created_at TEXT 1",
                                      "duration_ms INTEGER 0", "source_path TEXT 0", "title TEXT 0", "summary TEXT 0",
                                      "summary_status TEXT 0"}));
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM sessions"), 0);
  // The docsize table has one row for each indexed row, so it shows that the index is empty. A
  // plain count on segments_fts would read the segments table instead.
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM segments_fts_docsize"), 0);
  // Kept by the file: searches read beside saves.
  EXPECT_EQ(query_text(connection, "PRAGMA journal_mode"), "wal");
}

TEST(SessionDatabase, ReopeningChangesNothing) {
  auto path = fresh_db_path();
  {
    auto store = open_store(path);
    ASSERT_TRUE(store.save_transcription_result(result_of({segment(0, 900, "alpha beta")}),
                                                records::SessionMode::Dictation, 900, std::nullopt));
  }
  // This connection stays open across the second open, because two data_version values can be
  // compared only when the same connection read them.
  auto before_connection = raw_connection(path);
  auto before = schema_dump(before_connection);
  auto data_before = query_int(before_connection, "PRAGMA data_version");
  { auto store = open_store(path); }
  // data_version moves when another connection committed a change to the file.
  EXPECT_EQ(query_int(before_connection, "PRAGMA data_version"), data_before);
  EXPECT_EQ(schema_dump(before_connection), before);
  EXPECT_EQ(fts_hits(before_connection, "beta"), 1);
}

// The layout of version 6: no title, summary or summary status, segments without an
// index, and the oldest layout's table still lying around.
void build_version6_file(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  auto connection = raw_connection(path);
  // The segment texts are written while there is no full-text table and no trigger, so they can be
  // found later only if the upgrade indexes existing rows. The version number set at the end is
  // what makes this file count as an old one.
  exec(connection, R"sql(
    CREATE TABLE sessions (id TEXT PRIMARY KEY, mode TEXT NOT NULL, engine TEXT NOT NULL,
                           created_at TEXT NOT NULL, duration_ms INTEGER, source_path TEXT);
    CREATE TABLE session_sources (session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
                                  source TEXT NOT NULL, PRIMARY KEY (session_id, source));
    CREATE TABLE segments (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
                           source TEXT NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL,
                           text TEXT NOT NULL, confidence REAL, speaker_label TEXT);
    CREATE TABLE history (id INTEGER PRIMARY KEY, text TEXT);
    INSERT INTO history (text) VALUES ('legacy row');
    INSERT INTO sessions VALUES ('session-1', 'capture', 'whisper', '2024-05-01T10:00:00+00:00', 4000, NULL);
    INSERT INTO session_sources VALUES ('session-1', 'mic'), ('session-1', 'system');
    INSERT INTO segments VALUES ('session-1-segment-0', 'session-1', 'mic', 0, 2000, 'quarterly budget review', 0.5, 'You');
    INSERT INTO segments VALUES ('session-1-segment-1', 'session-1', 'system', 2000, 4000, 'hiring plan', NULL, 'Others');
    PRAGMA user_version = 6;
  )sql");
}

TEST(SessionDatabase, Version6FileUpgradesWithItsOldTextFindable) {
  auto path = fresh_db_path();
  build_version6_file(path);
  auto store = open_store(path);

  auto connection = raw_connection(path);
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 7);
  auto columns = session_columns(connection);
  // Stops the test before the iterator arithmetic below, which needs at least six columns.
  ASSERT_EQ(columns.size(), 9u);
  // The first six columns are those of version 6, so what is left must be the three new ones in
  // this order.
  EXPECT_EQ(std::vector<std::string>(columns.begin() + 6, columns.end()),
            (std::vector<std::string>{"title TEXT 0", "summary TEXT 0", "summary_status TEXT 0"}));
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'history'"), 0);
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM segments"), 2);
  expect_index_consistent(connection);

  // The row with "budget" was inserted before the index existed, so this hit comes from the
  // upgrade and not from a trigger.
  auto hits = store.search_segments("budget", 10);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].segment.id, "session-1-segment-0");
  EXPECT_EQ((*hits)[0].session.sources, (std::vector{AudioSource::Mic, AudioSource::System}));

  auto detail = store.get_session_detail("session-1");
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->session.title, std::nullopt);
  EXPECT_EQ((*detail)->segments.size(), 2u);
}

// Older still: no source path either. The upgrade appends all four columns, in order,
// and keeps the rows.
TEST(SessionDatabase, Version5FileGainsSourcePathAndTheSummaryColumns) {
  auto path = fresh_db_path();
  std::filesystem::create_directories(path.parent_path());
  {
    auto connection = raw_connection(path);
    // Only the sessions table exists here. Segments, sources and the index have to come from the
    // opening itself, and the session must still be readable afterwards.
    exec(connection, R"sql(
      CREATE TABLE sessions (id TEXT PRIMARY KEY, mode TEXT NOT NULL, engine TEXT NOT NULL,
                             created_at TEXT NOT NULL, duration_ms INTEGER);
      INSERT INTO sessions VALUES ('session-5', 'file_import', 'whisper', '2023-05-01T10:00:00+00:00', 1000);
      PRAGMA user_version = 5;
    )sql");
  }
  auto store = open_store(path);
  auto connection = raw_connection(path);
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 7);
  EXPECT_EQ(session_columns(connection),
            (std::vector<std::string>{"id TEXT 0", "mode TEXT 1", "engine TEXT 1", "created_at TEXT 1",
                                      "duration_ms INTEGER 0", "source_path TEXT 0", "title TEXT 0", "summary TEXT 0",
                                      "summary_status TEXT 0"}));
  auto detail = store.get_session_detail("session-5");
  // The result has two levels: an error, or success with an optional that is empty for an unknown
  // id. The message tells the two apart.
  ASSERT_TRUE(detail && *detail) << (detail ? "absent" : detail.error());
  EXPECT_EQ((*detail)->session.mode, records::SessionMode::FileImport);
  EXPECT_EQ((*detail)->session.duration_ms, 1000u);
  EXPECT_EQ((*detail)->session.source_path, std::nullopt);
}

TEST(SessionDatabase, LaterVersionOpensWithoutUpgrade) {
  auto path = fresh_db_path();
  // The layout is the one the upgrade test uses, and only the version number differs. With 6 the
  // columns are added and the old table is dropped; with 8 both must be left alone.
  build_version6_file(path);
  {
    auto connection = raw_connection(path);
    exec(connection, "PRAGMA user_version = 8;");
  }
  auto store = history::HistoryStore::open_at(path);
  ASSERT_TRUE(store) << store.error();
  auto connection = raw_connection(path);
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 8);
  EXPECT_EQ(session_columns(connection).size(), 6u);
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'history'"), 1);
  // No rebuild ran: the old segments are not in the index.
  EXPECT_EQ(fts_hits(connection, "budget"), 0);
}

TEST(SessionDatabase, OpenFailuresNameTheirStep) {
  auto blocker = fresh_db_path("file");
  std::filesystem::create_directories(blocker.parent_path());
  { std::ofstream(blocker) << "x"; }
  // The parent of this path is a regular file, so the folder cannot be created and opening fails
  // before SQLite is involved.
  auto under_file = history::HistoryStore::open_at(blocker / "history.db");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("failed to create history dir: ")) << under_file.error();

  auto not_a_db = fresh_db_path();
  // The folder must exist here, so that the failure comes from the content of the file and not
  // from writing it.
  std::filesystem::create_directories(not_a_db.parent_path());
  { std::ofstream(not_a_db) << std::string(4096, 'z'); }
  auto garbage = history::HistoryStore::open_at(not_a_db);
  ASSERT_FALSE(garbage);
  // SQLite reads the file header only when the first statement needs it. Opening the garbage file
  // therefore succeeds, and the error shows up in the schema step.
  EXPECT_EQ(garbage.error(), "failed to initialize history schema: the file is not a database: " + not_a_db.string());
}

TEST(SessionDatabase, IndexFollowsDeletesAndEdits) {
  auto path = fresh_db_path();
  auto store = open_store(path);
  auto first = store.save_transcription_result(result_of({segment(0, 1000, "apple orchard"), segment(1000, 2000, "river bank")}),
                                               records::SessionMode::Capture, 2000, std::nullopt);
  auto second = store.save_transcription_result(result_of({segment(0, 1000, "apple pie")}),
                                                records::SessionMode::Dictation, 1000, std::nullopt);
  ASSERT_TRUE(first && second);
  auto connection = raw_connection(path);
  // Foreign key enforcement is a setting of each connection, so this line affects the raw
  // connection only. The deletion below goes through the store and relies on the store's own
  // connection.
  exec(connection, "PRAGMA foreign_keys = ON;");
  EXPECT_EQ(fts_hits(connection, "apple"), 2);

  // Editing the text: old words gone, new ones found.
  exec(connection, "UPDATE segments SET text = 'mountain lake' WHERE id = '" + first->id + "-segment-1'");
  EXPECT_EQ(fts_hits(connection, "river"), 0);
  EXPECT_EQ(fts_hits(connection, "mountain"), 1);
  // Editing another column leaves the index alone.
  exec(connection, "UPDATE segments SET end_ms = 2500 WHERE id = '" + first->id + "-segment-1'");
  EXPECT_EQ(fts_hits(connection, "mountain"), 1);
  expect_index_consistent(connection);

  // The first session has one segment as it was saved and one that was edited above. Both must
  // leave the index, the second under its new words "mountain lake" and not under "river bank".
  ASSERT_TRUE(store.delete_session(first->id));
  EXPECT_EQ(fts_hits(connection, "apple"), 1);
  EXPECT_EQ(fts_hits(connection, "mountain"), 0);
  // Three segments were saved and two belonged to the deleted session. Of the two source rows, one
  // for each session, one is left as well.
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM segments"), 1);
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM session_sources"), 1);
  expect_index_consistent(connection);
}

// The write transaction: committed work stays; an early return or a throwing body
// rolls back and leaves the connection free for the next transaction.
TEST(Transaction, RolledBackWhenDroppedOrThrownThroughAndKeptWhenCommitted) {
  const auto path = fresh_db_path();
  std::filesystem::create_directories(path.parent_path());
  auto connection = raw_connection(path);
  exec(connection, "CREATE TABLE t (v INTEGER);");
  using history::sqlite::Transaction;
  {
    // The block ends without a commit, so the destructor of the transaction has to undo the
    // insert.
    auto dropped = Transaction::begin_immediate(connection);
    ASSERT_TRUE(dropped) << dropped.error();
    exec(connection, "INSERT INTO t VALUES (1);");
  }
  try {
    // Here the exception leaves the block, and unwinding the stack destroys the transaction before
    // the handler runs.
    auto thrown = Transaction::begin_immediate(connection);
    ASSERT_TRUE(thrown) << thrown.error();
    exec(connection, "INSERT INTO t VALUES (2);");
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  // Counted on the connection that made the inserts. It would see its own uncommitted rows, so 0
  // proves that both were rolled back and are not just hidden from others.
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM t"), 0);
  auto kept = Transaction::begin_immediate(connection);  // no transaction was left open
  ASSERT_TRUE(kept) << kept.error();
  exec(connection, "INSERT INTO t VALUES (3);");
  ASSERT_TRUE(kept->commit());
  EXPECT_FALSE(kept->commit());  // once only
  // A second connection sees committed rows only, so the single row, the value 3, has really
  // reached the database.
  auto reader = raw_connection(path);
  EXPECT_EQ(query_int(reader, "SELECT COUNT(*) FROM t"), 1);
}

}  // namespace
