// Saving, listing, reading, deleting and summaries against a real database file.
#include <gtest/gtest.h>

#include <chrono>

#include "common/json.hpp"
#include "common/time.hpp"
#include "history_fixture.hpp"

namespace {

using namespace history_test;
using records::SessionMode;
using records::SummaryResult;
using records::SummaryStatus;

// Checks a history store from two sides: through its own calls and through a second, raw
// connection to the same database file. The raw side reads what was really stored, and plants
// rows, a trigger and a held write lock that the store's typed calls cannot produce. Googletest
// builds a new fixture for each test, so the unfiltered table counts start from nothing. Members
// are initialised in declaration order, so the path comes before the two that use it. The closing
// test needs no database and pins only the JSON forms.
struct StoreTest : testing::Test {
  std::filesystem::path path = fresh_db_path();
  history::HistoryStore store = open_store(path);
  history::sqlite::Connection raw = raw_connection(path);
};

TEST_F(StoreTest, SavingCaptureStoresSourcesInFirstAppearanceAndIndexedSegmentIds) {
  auto input = result_of({segment(0, 1000, "hello", AudioSource::Mic), segment(500, 1500, "hi there", AudioSource::System),
                          segment(1500, 2500, "bye", AudioSource::Mic)});
  input.segments[1].confidence = 0.25f;
  input.segments[1].speaker_label = "Others";
  input.engine = records::EngineKind::AppleSpeech;
  auto saved = store.save_transcription_result(input, SessionMode::Capture, 2500, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();

  EXPECT_TRUE(saved->id.starts_with("session-"));
  EXPECT_EQ(saved->sources, (std::vector{AudioSource::Mic, AudioSource::System}));
  EXPECT_EQ(saved->mode, SessionMode::Capture);
  EXPECT_EQ(saved->engine, records::EngineKind::AppleSpeech);
  EXPECT_TRUE(common::time::parse_rfc3339(saved->created_at)) << saved->created_at;
  EXPECT_TRUE(saved->created_at.ends_with("+00:00"));
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM session_sources"), 2);
  // In SQLite a NULL operand makes the whole || result NULL, so this one comparison also proves
  // that none of the three columns was left empty.
  EXPECT_EQ(query_text(raw, "SELECT engine || ' ' || mode || ' ' || duration_ms FROM sessions"), "apple_speech capture 2500");

  auto detail = store.get_session_detail(saved->id);
  // The result has two layers: the outer one fails when the read fails, the inner one is empty
  // when no session has the id. Only a failed outer layer has an error() to print.
  ASSERT_TRUE(detail && *detail) << (detail ? "absent" : detail.error());
  const auto& segments = (*detail)->segments;
  ASSERT_EQ(segments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(segments[i].id, saved->id + "-segment-" + std::to_string(i));
  EXPECT_EQ(segments[1].source, AudioSource::System);
  EXPECT_EQ(segments[1].confidence, 0.25f);
  EXPECT_EQ(segments[1].speaker_label, "Others");
  EXPECT_EQ(segments[1].session_id, saved->id);
  // Read from the database this time. Stored sources come back sorted by their text, and mic sorts
  // before system, so here that order matches first appearance.
  EXPECT_EQ((*detail)->session.sources, (std::vector{AudioSource::Mic, AudioSource::System}));
}

// With no segments to copy, the save makes one from the full text, running from 0 to the session's
// duration. An unknown duration gives an end of 0, while the session itself keeps the duration
// absent.
TEST_F(StoreTest, ResultWithoutSegmentsBecomesOneWholeTextSegment) {
  struct Case {
    std::optional<std::uint64_t> duration;
    std::uint64_t end;
  } cases[] = {{5000, 5000}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    auto saved = store.save_transcription_result(result_of({}, "the whole text"), SessionMode::FileImport, c.duration,
                                                 "/tmp/in put.wav");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->sources, std::vector{AudioSource::Mic});
    auto detail = store.get_session_detail(saved->id);
    ASSERT_TRUE(detail && *detail);
    ASSERT_EQ((*detail)->segments.size(), 1u);
    const auto& only = (*detail)->segments[0];
    EXPECT_TRUE(only.id.starts_with("segment-")) << only.id;
    EXPECT_EQ(only.source, AudioSource::Mic);
    EXPECT_EQ(only.start_ms, 0u);
    EXPECT_EQ(only.end_ms, c.end);
    EXPECT_EQ(only.text, "the whole text");
    EXPECT_EQ((*detail)->session.duration_ms, c.duration);
    EXPECT_EQ((*detail)->session.source_path, "/tmp/in put.wav");
  }
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM sessions WHERE duration_ms IS NULL"), 1);
}

// Unknown or misspelt texts do not fail a read; each field has its own fallback. A mode falls back
// to dictation, an engine to whisper, and a status or summary to absent. Matching is exact:
// Capture with a capital, done with a trailing space and Done with a capital all count as unknown.
TEST_F(StoreTest, StoredTextsReadBackLeniently) {
  exec(raw, R"sql(
    INSERT INTO sessions (id, mode, engine, created_at, summary, summary_status) VALUES
      ('s-capital', 'Capture', 'whisper', '2024-01-01T00:00:00+00:00', NULL, 'done '),
      ('s-engine', 'file_import', 'vosk', '2024-01-02T00:00:00+00:00', 'not json', 'done'),
      ('s-apple', 'capture', 'apple_speech', '2024-01-03T00:00:00+00:00', NULL, 'Done');
    INSERT INTO session_sources VALUES ('s-capital', 'speaker'), ('s-capital', 'system'), ('s-capital', 'file');
    INSERT INTO segments (id, session_id, source, start_ms, end_ms, text, confidence)
      VALUES ('seg-a', 's-capital', 'speaker', 0, 10, 'x', 1);
  )sql");
  struct Case {
    std::string id;
    SessionMode mode;
    records::EngineKind engine;
    std::optional<SummaryStatus> status;
  } cases[] = {{"s-capital", SessionMode::Dictation, records::EngineKind::Whisper, std::nullopt},
               {"s-engine", SessionMode::FileImport, records::EngineKind::Whisper, SummaryStatus::Done},
               {"s-apple", SessionMode::Capture, records::EngineKind::AppleSpeech, std::nullopt}};
  for (const auto& c : cases) {
    auto detail = store.get_session_detail(c.id);
    ASSERT_TRUE(detail && *detail) << c.id;
    EXPECT_EQ((*detail)->session.mode, c.mode) << c.id;
    EXPECT_EQ((*detail)->session.engine, c.engine) << c.id;
    // The s-engine row keeps its Done status although its summary text is unreadable: the two
    // columns are judged separately.
    EXPECT_EQ((*detail)->session.summary_status, c.status) << c.id;
    EXPECT_EQ((*detail)->session.summary, std::nullopt) << c.id;
  }
  auto capital = store.get_session_detail("s-capital");
  // Sources come back in the order of their stored texts; "speaker" reads as the microphone.
  EXPECT_EQ((*capital)->session.sources, (std::vector{AudioSource::File, AudioSource::Mic, AudioSource::System}));
  EXPECT_EQ((*capital)->segments[0].source, AudioSource::Mic);
  EXPECT_EQ((*capital)->segments[0].confidence, 1.0f);
}

// The leniency for odd texts stops at numbers: a value of the wrong kind is an error, not a
// default. SQLite lets such rows in, since it keeps a text that is no number as text even in an
// integer column.
TEST_F(StoreTest, WrongColumnTypesFailTheRead) {
  exec(raw, R"sql(
    INSERT INTO sessions (id, mode, engine, created_at, duration_ms) VALUES
      ('s-neg', 'dictation', 'whisper', '2024-01-01T00:00:00+00:00', -5);
    INSERT INTO sessions (id, mode, engine, created_at) VALUES ('s-seg', 'dictation', 'whisper', '2024-01-02T00:00:00+00:00');
    INSERT INTO segments (id, session_id, source, start_ms, end_ms, text) VALUES ('x', 's-seg', 'mic', 'soon', 1, 't');
  )sql");
  auto negative = store.get_session_detail("s-neg");
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().starts_with("failed to query session: ")) << negative.error();
  // One bad row fails the whole listing, although s-seg has a readable session row of its own; the
  // bad row is not skipped.
  auto listed = store.list_sessions(10);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("failed to read session row: ")) << listed.error();
  auto bad_segment = store.get_session_detail("s-seg");
  ASSERT_FALSE(bad_segment);
  EXPECT_EQ(bad_segment.error(), "failed to read segment row: invalid column type Text at index: 3, name: start_ms");
}

TEST_F(StoreTest, ListingIsNewestFirstAndBounded) {
  exec(raw, R"sql(
    INSERT INTO sessions (id, mode, engine, created_at) VALUES
      ('b', 'dictation', 'whisper', '2024-02-01T00:00:00+00:00'),
      ('c', 'dictation', 'whisper', '2024-03-01T00:00:00.5+00:00'),
      ('a', 'dictation', 'whisper', '2024-01-01T00:00:00+00:00');
  )sql");
  auto none = store.list_sessions(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Three sessions and a limit of 2: the oldest, a, must be the one dropped, so sorting has to
  // come before the cut.
  auto two = store.list_sessions(2);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, "c");
  EXPECT_EQ((*two)[1].id, "b");
}

TEST_F(StoreTest, DetailOrdersSegmentsByStartThenIdText) {
  exec(raw, R"sql(
    INSERT INTO sessions (id, mode, engine, created_at) VALUES ('s', 'capture', 'whisper', '2024-01-01T00:00:00+00:00');
    INSERT INTO segments (id, session_id, source, start_ms, end_ms, text) VALUES
      ('s-segment-2', 's', 'mic', 100, 200, 'two'), ('s-segment-10', 's', 'mic', 100, 200, 'ten'),
      ('s-segment-0', 's', 'mic', 0, 100, 'zero');
  )sql");
  auto detail = store.get_session_detail("s");
  ASSERT_TRUE(detail && *detail);
  std::vector<std::string> ids;
  for (const auto& s : (*detail)->segments) ids.push_back(s.id);
  // Segments 2 and 10 both start at 100 ms, so the id decides, compared as text: 1 sorts before 2,
  // which puts -10 ahead of -2 although its index is higher.
  EXPECT_EQ(ids, (std::vector<std::string>{"s-segment-0", "s-segment-10", "s-segment-2"}));
  auto unknown = store.get_session_detail("nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // Deleting or updating an id that does not exist succeeds, so success alone does not tell a
  // caller that the session was there.
  EXPECT_TRUE(store.delete_session("nope"));
  EXPECT_TRUE(store.update_session_summary("nope", SummaryStatus::Done, "t", std::nullopt));
}

TEST_F(StoreTest, SummaryUpdatesKeepTheFirstTitleAndReplaceTheSummary) {
  auto saved = store.save_transcription_result(result_of({segment(0, 10, "x")}), SessionMode::Capture, 10, std::nullopt);
  ASSERT_TRUE(saved);
  SummaryResult summary{.title = "A", .summary = "about a", .topics = {{"t", "n"}}, .decisions = {"d"},
                        .action_items = {{"do it", "You"}}};
  ASSERT_TRUE(store.update_session_summary(saved->id, SummaryStatus::Done, "A", summary));
  auto done = store.get_session_detail(saved->id);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->session.title, "A");
  EXPECT_EQ((*done)->session.summary, summary);
  EXPECT_EQ((*done)->session.summary_status, SummaryStatus::Done);
  common::json::Json expected;
  to_json(expected, summary);
  EXPECT_EQ(query_text(raw, "SELECT summary FROM sessions"), common::json::dump_compact(expected));

  // The title argument counts only while the session has none, so B is dropped in favour of A. The
  // summary has no such guard: passing none clears the earlier one.
  ASSERT_TRUE(store.update_session_summary(saved->id, SummaryStatus::Running, "B", std::nullopt));
  auto running = store.get_session_detail(saved->id);
  EXPECT_EQ((*running)->session.title, "A");
  EXPECT_EQ((*running)->session.summary, std::nullopt);
  EXPECT_EQ((*running)->session.summary_status, SummaryStatus::Running);
  // A read cannot tell a cleared summary from unreadable text, as both come back absent. Only the
  // raw query shows that the column is a real NULL.
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM sessions WHERE summary IS NULL"), 1);
}

// A failure part-way through a save leaves no trace, and a retry saves exactly once.
TEST_F(StoreTest, FailedSaveLeavesNoTraceOfTheSession) {
  // Segment ids end in their index, so the trigger lets 0 and 1 in and aborts the third insert,
  // when part of the save is already done.
  exec(raw, R"sql(
    CREATE TRIGGER refuse_third BEFORE INSERT ON segments WHEN new.id LIKE '%-segment-2'
    BEGIN SELECT RAISE(ABORT, 'third segment refused'); END;
  )sql");
  auto input = result_of({segment(0, 10, "zebra one"), segment(10, 20, "zebra two", AudioSource::System),
                          segment(20, 30, "zebra three")});
  auto failed = store.save_transcription_result(input, SessionMode::Capture, 30, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to save segment: third segment refused");
  // The docsize table belongs to the full-text index and has one row per indexed segment. Counting
  // it shows entries left in the index even when the segment rows themselves are gone.
  for (const char* table : {"sessions", "session_sources", "segments", "segments_fts_docsize"}) {
    EXPECT_EQ(query_int(raw, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  auto hits = store.search_segments("zebra", 10);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());

  exec(raw, "DROP TRIGGER refuse_third;");
  auto retried = store.save_transcription_result(input, SessionMode::Capture, 30, std::nullopt);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM segments"), 3);
  EXPECT_EQ(store.search_segments("zebra", 10)->size(), 3u);
}

TEST_F(StoreTest, SaveWaitsForAnotherWriterAndReportsLockedAfterTheTimeout) {
  // Another connection holds the write lock for good: the save gives up after the
  // busy time-out with SQLite's text, and nothing of it is stored.
  exec(raw, "BEGIN IMMEDIATE;");
  auto start = std::chrono::steady_clock::now();
  auto saved = store.save_transcription_result(result_of({segment(0, 1, "x")}), SessionMode::Dictation, 1, std::nullopt);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "failed to save session: database is locked");
  // A lower bound only: an immediate refusal fails here, while a slow machine may take longer
  // without harm.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  // The lock must go before the final save, which shows that the same store is still usable after
  // a timed-out attempt.
  exec(raw, "ROLLBACK;");
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_TRUE(store.save_transcription_result(result_of({segment(0, 1, "x")}), SessionMode::Dictation, 1, std::nullopt));
}

// Absent values are written as null rather than left out, and keys are camelCase in a fixed order.
// Mode and engine are not set here, so the text also pins their defaults, dictation and whisper.
TEST(HistoryRecords, JsonFormsKeepTheirKeyOrder) {
  history::SessionPreview preview;
  preview.session.id = "session-1";
  preview.session.created_at = "2024-01-01T00:00:00+00:00";
  preview.session.sources = {AudioSource::Mic};
  preview.preview = "hi";
  preview.segment_count = 3;
  EXPECT_EQ(common::json::dump_compact(common::json::Json(preview)),
            R"({"session":{"id":"session-1","mode":"dictation","engine":"whisper","sources":["mic"],)"
            R"("createdAt":"2024-01-01T00:00:00+00:00","durationMs":null,"sourcePath":null,"title":null,)"
            R"("summary":null,"summaryStatus":null},"preview":"hi","segmentCount":3})");
  history::SearchResult hit;
  hit.segment.id = "g";
  hit.segment.session_id = "session-1";
  hit.segment.text = "a b";
  hit.session = preview.session;
  hit.snippet = "<mark>a</mark> b";
  auto text = common::json::dump_compact(common::json::Json(hit));
  // Only the start and the end are compared, since the session in the middle is the same one the
  // preview check spells out in full.
  EXPECT_TRUE(text.starts_with(R"({"segment":{"id":"g","sessionId":"session-1","source":"mic","startMs":0,"endMs":0,)"
                               R"("text":"a b","confidence":null,"speakerLabel":null},"session":{"id":"session-1",)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"snippet":"<mark>a</mark> b"})")) << text;
  history::SessionDetail detail{preview.session, {hit.segment}};
  auto detail_text = common::json::dump_compact(common::json::Json(detail));
  EXPECT_TRUE(detail_text.starts_with(R"({"session":{"id":"session-1",)")) << detail_text;
  EXPECT_TRUE(detail_text.ends_with(R"(,"segments":[{"id":"g","sessionId":"session-1","source":"mic","startMs":0,)"
                                    R"("endMs":0,"text":"a b","confidence":null,"speakerLabel":null}]})"))
      << detail_text;
}

}  // namespace
