// Search expressions and hits against real FTS5, previews, and the retention rule.
#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "history_fixture.hpp"

namespace {

using namespace history_test;
using records::SessionMode;

// The query is split at whitespace, Unicode spaces included. Quotes around a word are stripped,
// words without a letter or digit are dropped, and the rest are quoted and joined with AND. So
// "budget - 2024" loses its dash while -x- stays whole, and a quote inside a word is doubled, as
// SQL does it. Quoting turns operators such as NEAR or * into plain text. An empty result means
// that nothing is left to search for.
TEST(MatchExpression, QuotesEveryWordAndDropsUnusableOnes) {
  // Some literals below are split before "four" and "five" because f is a hexadecimal digit and
  // would otherwise be read as part of the escape in front of it.
  struct Case {
    std::string query;
    std::string expression;
  } cases[] = {
      {"say \"hi\"", R"("say" AND "hi")"},
      {"a\"b", R"("a""b")"},
      {"   \t\n ", ""},
      {"\"\" \"\"\"", ""},
      {"\"budget review\"", R"("budget" AND "review")"},
      {"\"\"inner\"\"", R"("inner")"},
      {"budget - 2024", R"("budget" AND "2024")"},
      {"... ? - \xE2\x80\x94", ""},  // the last one is an em dash
      {"NEAR(a b)", R"x("NEAR(a" AND "b)")x"},
      {"text:foo budg*", R"("text:foo" AND "budg*")"},
      {"one\xC2\xA0two\xE3\x80\x80three\xE2\x80\xA8" "four\xC2\x85" "five", R"("one" AND "two" AND "three" AND "four" AND "five")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"-x-", R"("-x-")"},
  };
  for (const auto& c : cases) EXPECT_EQ(history::build_match_expression(c.query), c.expression) << c.query;
}

// Members are initialised in the order of their declaration, so path has to stay above store,
// which opens it.
struct SearchTest : testing::Test {
  std::filesystem::path path = fresh_db_path();
  history::HistoryStore store = open_store(path);
  std::string first_id;
  std::string second_id;

  void SetUp() override {
    auto first = store.save_transcription_result(
        result_of({segment(0, 1000, "the quarterly budget for 2024 is approved"),
                   segment(1000, 2000, "NEAR the river bank", AudioSource::System)}),
        SessionMode::Capture, 2000, std::nullopt);
    // The full text is deliberately "ignored", unlike the segments, so hits and snippets can only
    // come from the segment texts.
    auto second = store.save_transcription_result(
        result_of({segment(0, 1000, "budget review moved to friday"), segment(1000, 2000, "text: foo bar baz"),
                   segment(2000, 3000, "Caf\xC3\xA9 cr\xC3\xA8me at the station")},
                  "ignored"),
        SessionMode::FileImport, 3000, "/media/talk.mp4");
    ASSERT_TRUE(first && second);
    first_id = first->id;
    second_id = second->id;
    // Gives the session a title, so that the test of the hits can tell a title left out from one
    // that was never set.
    ASSERT_TRUE(store.update_session_summary(second_id, records::SummaryStatus::Done, "Talk", std::nullopt));
  }

  // Returns the ids sorted, since ranking is not the subject of the tests that use it. A refused
  // query also gives an empty list, but the expectation has then already failed, so it cannot pass
  // for a search without hits.
  std::vector<std::string> hit_ids(const std::string& query, std::uint32_t limit = 50) {
    auto hits = store.search_segments(query, limit);
    EXPECT_TRUE(hits) << query << ": " << hits.error();
    std::vector<std::string> ids;
    if (hits) {
      for (const auto& hit : *hits) ids.push_back(hit.segment.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(SearchTest, UserInputIsMatchedAsPlainTokens) {
  // Segment ids are made of the session id and the position in the saved list, counted from 0.
  auto seg = [](const std::string& session, int index) { return session + "-segment-" + std::to_string(index); };
  // Every word must occur, and operators are words too: "budget OR river" finds nothing because no
  // segment contains the word "or". Punctuation inside a quoted word only separates tokens, so
  // text:foo is the phrase "text foo" and ^budget matches anywhere in a segment. The star does not
  // search for prefixes, and case and accents make no difference.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"budget", {seg(first_id, 0), seg(second_id, 0)}},
      {"BUDGET approved", {seg(first_id, 0)}},
      {"budget - 2024", {seg(first_id, 0)}},
      {"\"budget friday\"", {seg(second_id, 0)}},
      // Pieces of a NEAR group are phrases of their tokens: "near the", then "river".
      {"NEAR(the river)", {seg(first_id, 1)}},
      {"NEAR(budget friday, 2)", {}},
      {"text:foo", {seg(second_id, 1)}},
      {"budg*", {}},
      {"budget OR river", {}},
      {"NOT budget", {}},
      {"^budget", {seg(first_id, 0), seg(second_id, 0)}},
      {"cafe", {seg(second_id, 2)}},
      {"CR\xC3\x88ME", {seg(second_id, 2)}},
      {"a\"b", {}},
      {"- ... ?", {}},
      {"\"\"", {}},
      {"    ", {}},
  };
  for (auto& c : cases) {
    // Session ids are generated, so it is not known which of the two sorts first. The expected ids
    // are sorted just like the found ones.
    std::sort(c.ids.begin(), c.ids.end());
    EXPECT_EQ(hit_ids(c.query), c.ids) << c.query;
  }
}

TEST_F(SearchTest, QueriesPastTheirLimitsAreRefusedWithWhatIsWrong) {
  auto repeated = [](const std::string& word, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += word + " ";
    return out;
  };
  std::string at_length = "budget";
  // Padding with spaces brings the query to the byte limit while it still has one word, so the
  // word limit cannot interfere. In the same way, 33 times "budget " is 231 bytes, well below the
  // length limit.
  at_length.resize(history::kMaxSearchQueryBytes, ' ');
  // The dashes in the punctuation case are twice the allowed number of words, which shows that
  // dropped words are not counted. The NUL case passes its length of 7, because a string built
  // from the bare literal would end at the NUL.
  struct Case {
    std::string name;
    std::string query;
    std::string error;  // empty: the two "budget" hits
  } cases[] = {
      {"as many words as allowed", repeated("budget", history::kMaxSearchWords), ""},
      {"one word more", repeated("budget", history::kMaxSearchWords + 1),
       "failed to search segments: the query has more than 32 words"},
      {"punctuation is no word", "budget" + repeated(" -", 2 * history::kMaxSearchWords), ""},
      {"as long as allowed", at_length, ""},
      {"one byte more", at_length + " ", "failed to search segments: the query is longer than 1024 bytes"},
      {"a NUL", std::string("bud\0get", 7), "failed to search segments: the query contains a NUL character"},
  };
  auto reader = store.search_reader();
  ASSERT_TRUE(reader);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store and its separate reader must apply the same limits with the same messages, so each
    // case runs through both.
    for (auto hits : {store.search_segments(c.query, 50), reader->search_segments(c.query, 50)}) {
      if (c.error.empty()) {
        ASSERT_TRUE(hits) << hits.error();
        // Two segments contain "budget", and repeating the word in the query neither adds hits nor
        // removes any.
        EXPECT_EQ(hits->size(), 2u);
      } else {
        ASSERT_FALSE(hits);
        EXPECT_EQ(hits.error(), c.error);
      }
    }
  }
}

TEST_F(SearchTest, AReaderInTheMiddleOfASearchHoldsNoSaveUp) {
  auto reader = store.search_reader();
  ASSERT_TRUE(reader);
  // A search still reading its rows: a read transaction left open on a connection of
  // its own, as the reader's is while it steps.
  auto searching = history::sqlite::Connection::open_read_only(path);
  ASSERT_TRUE(searching) << searching.error();
  // Two segments match, so after a single step the statement is still in the middle of its rows
  // and its read transaction stays open.
  auto rows = searching->prepare("SELECT rowid FROM segments_fts WHERE segments_fts MATCH 'budget'");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->step(), true);

  // The save goes through at once (it would wait for the reader, then fail with
  // "database is locked", if readers locked the file), and the next search sees it.
  auto saved = store.save_transcription_result(result_of({segment(0, 1000, "budget meeting notes")}),
                                               SessionMode::Dictation, 1000, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  // Only the segment just saved contains "meeting", so a hit shows that the reader works on the
  // new state of the file and not on an older snapshot.
  auto hits = reader->search_segments("budget meeting", 50);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().session.id, saved->id);
  // This is the second of the two rows that matched when the search began. The save in between has
  // not disturbed the older snapshot it reads from.
  EXPECT_EQ(rows->step(), true) << "the open search reads on";
}

TEST_F(SearchTest, HitsCarryTheSegmentItsSessionAndAMarkedSnippet) {
  // Two segments match "budget", so the single hit comes from the limit.
  auto hits = store.search_segments("budget", 1);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);

  // The words are in the opposite order to the text, which does not matter because they are joined
  // with AND. Only one segment contains both.
  auto all = store.search_segments("friday budget", 10);
  ASSERT_TRUE(all && all->size() == 1);
  const auto& hit = (*all)[0];
  EXPECT_EQ(hit.snippet, "<mark>budget</mark> review moved to <mark>friday</mark>");
  EXPECT_EQ(hit.segment.text, "budget review moved to friday");
  EXPECT_EQ(hit.segment.start_ms, 0u);
  EXPECT_EQ(hit.session.id, second_id);
  EXPECT_EQ(hit.session.mode, SessionMode::FileImport);
  EXPECT_EQ(hit.session.duration_ms, 3000u);
  // All three segments of this session come from the microphone, and the source is listed once.
  EXPECT_EQ(hit.session.sources, std::vector{AudioSource::Mic});
  // Stored path and title stay out of a hit.
  EXPECT_EQ(hit.session.source_path, std::nullopt);
  EXPECT_EQ(hit.session.title, std::nullopt);
  EXPECT_EQ(hit.session.summary_status, std::nullopt);
}

TEST_F(SearchTest, LongSegmentsAreCutWithEllipsesAndTheBestMatchComesFirst) {
  std::string long_text;
  // Forty words on each side of the match are more than a snippet holds, so the text has to be cut
  // at both ends and gets an ellipsis on each.
  for (int i = 0; i < 40; ++i) long_text += "word" + std::to_string(i) + " ";
  long_text += "needle";
  for (int i = 40; i < 80; ++i) long_text += " word" + std::to_string(i);
  auto saved = store.save_transcription_result(
      result_of({segment(0, 10, long_text), segment(10, 20, "needle & <b>needle</b>")}), SessionMode::Dictation, 20,
      std::nullopt);
  ASSERT_TRUE(saved);
  auto hits = store.search_segments("needle", 10);
  ASSERT_TRUE(hits && hits->size() == 2);
  // The short segment with two matches ranks first; its text is not escaped.
  EXPECT_EQ((*hits)[0].snippet, "<mark>needle</mark> & <b><mark>needle</mark></b>");
  const auto& cut = (*hits)[1].snippet;
  EXPECT_TRUE(cut.starts_with("...")) << cut;
  EXPECT_TRUE(cut.ends_with("...")) << cut;
  EXPECT_NE(cut.find("<mark>needle</mark>"), std::string::npos) << cut;
}

struct PreviewTest : testing::Test {
  std::filesystem::path path = fresh_db_path();
  history::HistoryStore store = open_store(path);
};

TEST_F(PreviewTest, PreviewSkipsBlankSegmentsTakesFourAndCutsAt240Characters) {
  // Each of these characters takes two bytes. The text has 300 characters in 600 bytes, so a limit
  // counted in bytes would cut it after 120 characters instead of 240.
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  // The count covers all segments, also those missing from the preview: the blank one in the first
  // case and the fifth in the second. Only spaces make a segment blank, so the tab is kept, and "
  // x " joined to it by a space gives two spaces before the tab. The order follows the start
  // times, not the order of saving.
  struct Case {
    std::string name;
    std::vector<records::TranscriptSegment> segments;
    std::string preview;
    std::uint32_t count;
  } cases[] = {
      {"blank first", {segment(0, 1, "   "), segment(1, 2, "second"), segment(2, 3, "third")}, "second third", 3},
      {"five", {segment(0, 1, "a"), segment(1, 2, "b"), segment(2, 3, "c"), segment(3, 4, "d"), segment(4, 5, "e")},
       "a b c d", 5},
      {"untrimmed and tab", {segment(0, 1, " x "), segment(1, 2, "\t")}, " x  \t", 2},
      {"by start", {segment(5, 6, "late"), segment(0, 1, "early")}, "early late", 2},
      {"multi-byte", {segment(0, 1, accented)}, "", 1},
  };
  std::string cut;
  for (int i = 0; i < 240; ++i) cut += "\xC3\xA9";
  // The index refers to the multi-byte case, the last in the table, and has to be adjusted when
  // cases are inserted before it.
  cases[4].preview = cut;
  for (const auto& c : cases) {
    auto saved = store.save_transcription_result(result_of(c.segments), SessionMode::Dictation, 10, std::nullopt);
    ASSERT_TRUE(saved);
    auto preview = store.session_preview(saved->id);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->first, c.preview) << c.name;
    EXPECT_EQ(preview->second, c.count) << c.name;
  }
  EXPECT_EQ(common::utf8::count_scalars(cut), 240u);

  // An unknown session is not an error: it gives an empty preview and a count of 0.
  auto none = store.session_preview("no-such-session");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, "");
  EXPECT_EQ(none->second, 0u);
}

TEST_F(PreviewTest, PreviewListFollowsTheSessionListing) {
  auto raw = raw_connection(path);
  // Written with raw SQL because saving through the store takes no creation time. The rows go in
  // as old, new, mid, so the expected order can only come from created_at.
  exec(raw, R"sql(
    INSERT INTO sessions (id, mode, engine, created_at) VALUES
      ('old', 'dictation', 'whisper', '2024-01-01T00:00:00+00:00'),
      ('new', 'capture', 'whisper', '2024-06-01T00:00:00+00:00'),
      ('mid', 'dictation', 'whisper', '2024-03-01T00:00:00+00:00');
    INSERT INTO session_sources VALUES ('new', 'system');
    INSERT INTO segments (id, session_id, source, start_ms, end_ms, text) VALUES
      ('n0', 'new', 'system', 0, 1, 'newest words'), ('m0', 'mid', 'mic', 0, 1, 'middle');
  )sql");
  // A limit of 2 leaves out the oldest of the three sessions.
  auto previews = store.list_session_previews(2);
  ASSERT_TRUE(previews) << previews.error();
  ASSERT_EQ(previews->size(), 2u);
  EXPECT_EQ((*previews)[0].session.id, "new");
  EXPECT_EQ((*previews)[0].session.sources, std::vector{AudioSource::System});
  EXPECT_EQ((*previews)[0].preview, "newest words");
  EXPECT_EQ((*previews)[0].segment_count, 1u);
  EXPECT_EQ((*previews)[1].session.id, "mid");
  // A limit of 0 means an empty list, not an unlimited one.
  EXPECT_EQ(store.list_session_previews(0)->size(), 0u);
}

struct RetentionTest : testing::Test {
  std::filesystem::path path = fresh_db_path();
  history::HistoryStore store = open_store(path);
  // Declared after store, because opening the store creates the folder and the tables this
  // connection works on.
  history::sqlite::Connection raw = raw_connection(path);

  // `count` sessions a minute apart in 2024, ids "s0000" (oldest) upwards.
  void fill(int count) {
    // One transaction around all inserts avoids a separate commit for each of the thousand or so
    // rows.
    exec(raw, "BEGIN;");
    // The number is bound once and used twice, for the id and for the minutes. The four digits
    // keep the text order of the ids equal to the order of age, so 1004 becomes s1004, created at
    // 16:44 on the first day.
    auto insert = raw.prepare(
        "INSERT INTO sessions (id, mode, engine, created_at) VALUES "
        "(printf('s%04d', ?1), 'dictation', 'whisper', strftime('%Y-%m-%dT%H:%M:%S+00:00', '2024-01-01', printf('+%d minutes', ?1)))");
    ASSERT_TRUE(insert);
    for (int i = 0; i < count; ++i) {
      // A statement that has run must be reset before it can be bound again. On the first pass the
      // reset has nothing to do.
      ASSERT_TRUE(insert->reset() && insert->bind(1, std::int64_t{i}) && insert->run());
    }
    exec(raw, "COMMIT;");
  }
};

TEST_F(RetentionTest, CapKeepsTheNewestThousandAndCascades) {
  fill(1005);
  // One row of each kind hangs on the oldest session, which goes, and one on the newest, which
  // stays, so the counts below show whether the deletion cascades.
  exec(raw, R"sql(
    INSERT INTO session_sources VALUES ('s0000', 'mic'), ('s1004', 'mic');
    INSERT INTO segments (id, session_id, source, start_ms, end_ms, text) VALUES
      ('g-old', 's0000', 'mic', 0, 1, 'forgotten'), ('g-new', 's1004', 'mic', 0, 1, 'remembered');
  )sql");
  // Without a number of days only the cap applies. Of 1005 sessions the five oldest go, s0000 to
  // s0004, which makes s0005 the smallest id left.
  ASSERT_TRUE(store.cleanup_sessions(std::nullopt));
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM sessions"), 1000);
  EXPECT_EQ(query_text(raw, "SELECT MIN(id) FROM sessions"), "s0005");
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM session_sources"), 1);
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM segments"), 1);
  EXPECT_TRUE(store.search_segments("forgotten", 5)->empty());
  EXPECT_EQ(store.search_segments("remembered", 5)->size(), 1u);
}

TEST_F(RetentionTest, AgeRuleKeepsTheWholeCutoffDateByDatabaseClock) {
  // Creation times built from SQLite's own clock, so the test and the rule agree on "now".
  exec(raw, R"sql(
    INSERT INTO sessions (id, mode, engine, created_at) VALUES
      ('cutoff-late', 'dictation', 'whisper', strftime('%Y-%m-%dT23:59:00+00:00', 'now', '-30 days')),
      ('cutoff-early', 'dictation', 'whisper', strftime('%Y-%m-%dT00:00:00+00:00', 'now', '-30 days')),
      ('day-before', 'dictation', 'whisper', strftime('%Y-%m-%dT23:59:59.999+00:00', 'now', '-31 days')),
      ('today', 'dictation', 'whisper', strftime('%Y-%m-%dT00:00:00+00:00', 'now')),
      ('yesterday', 'dictation', 'whisper', strftime('%Y-%m-%dT23:59:59+00:00', 'now', '-1 days'));
  )sql");
  // Whole dates are compared, not times of day. Midnight at the start of the date 30 days back is
  // kept, while the last millisecond of the day before is deleted.
  ASSERT_TRUE(store.cleanup_sessions(30));
  EXPECT_EQ(query_text(raw, "SELECT group_concat(id, ',') FROM (SELECT id FROM sessions ORDER BY id)"),
            "cutoff-early,cutoff-late,today,yesterday");
  // With 0 days the cutoff is today's date, so yesterday's last second goes and today's midnight
  // stays.
  ASSERT_TRUE(store.cleanup_sessions(0));
  EXPECT_EQ(query_text(raw, "SELECT group_concat(id, ',') FROM sessions"), "today");
}

TEST_F(RetentionTest, FailingAgeDeletionChangesNothing) {
  fill(10);
  // The trigger makes any deletion from sessions fail, and its text "kept" has to come back at the
  // end of the store's error message.
  exec(raw, "CREATE TRIGGER keep_all BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  // All ten sessions date from 2024 and are older than one day, so the age rule does try to delete
  // them and runs into the trigger.
  auto done = store.cleanup_sessions(1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "failed to apply session TTL: kept");
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM sessions"), 10);
  auto capped = store.cleanup_sessions(std::nullopt);
  ASSERT_TRUE(capped) << capped.error();  // nothing beyond the cap, so nothing to delete
}

}  // namespace
