// Exporting a stored session through the store: the order of the errors and a saved
// session end to end.
#include <gtest/gtest.h>

#include "history/export.hpp"
#include "history/history_store.hpp"
#include "history/sqlite.hpp"
#include "support/test_env.hpp"

using audio::contract::AudioSource;
using history::HistoryStore;

namespace {

// Both tests begin with open_with_session, which saves one fixed result of two segments in a
// database under the test root and returns the open store with the new session's id. One test then
// checks which error wins when several apply, the other compares exported documents with the
// stored session. Each test uses its own file name, which matters because ErrorOrder destroys a
// table.
struct StoreWithSession {
  HistoryStore store;
  std::string id;
};

StoreWithSession open_with_session(const std::string& name) {
  auto store = HistoryStore::open_at(test_support::test_root() / name);
  EXPECT_TRUE(store) << store.error();
  records::TranscriptionResult result;
  result.text = "Hi. Yes.";
  result.engine = records::EngineKind::AppleSpeech;
  // The first segment carries a speaker label and the second has none, so its exported name comes
  // from its source, "System". The underscore and asterisk in its text need escaping in Markdown
  // but not in plain text.
  result.segments = {{0, 900, "Hi.", AudioSource::Mic, 0.5f, std::string("You")},
                     {65'000, 66'000, "Yes_*", AudioSource::System, std::nullopt, std::nullopt}};
  // 3'725'000 ms is one hour, two minutes and five seconds, the "1:02:05" expected below.
  auto session = store->save_transcription_result(result, records::SessionMode::Capture, 3'725'000, {});
  EXPECT_TRUE(session) << session.error();
  return {std::move(*store), session->id};
}

}  // namespace

TEST(ExportSession, ErrorOrder) {
  auto [store, id] = open_with_session("history.db");
  // An unknown id with the bad format "MD" must report the session, which shows that the lookup
  // precedes the format check.
  struct Case {
    bool known_id;
    const char* format;
    const char* error;  // nullptr: exports
  } cases[] = {
      {false, "MD", "session not found"},
      {false, "md", "session not found"},
      {true, "MD", "unsupported export format"},
      {true, "Text", "unsupported export format"},
      {true, "md", nullptr},
  };
  for (const auto& c : cases) {
    auto exported = store.export_session(c.known_id ? id : "session-0", c.format);
    SCOPED_TRACE(std::string(c.format) + (c.known_id ? " known" : " unknown"));
    if (c.error) {
      ASSERT_FALSE(exported);
      EXPECT_EQ(exported.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(exported) << exported.error().to_string();
    }
  }

  // A failing store comes first, before an unknown id and before the format.
  auto other = history::sqlite::Connection::open(test_support::test_root() / "history.db");
  ASSERT_TRUE(other);
  // A second connection to the same file removes the table, so the next query of the still open
  // store fails.
  ASSERT_TRUE(other->execute_batch("DROP TABLE sessions;"));
  auto detail = store.get_session_detail("session-0");
  ASSERT_FALSE(detail);
  EXPECT_TRUE(detail.error().starts_with("failed to query session: ")) << detail.error();
  // One pair has two more faults and the other none, yet both must give the store's own error
  // unchanged.
  for (const auto& [which, format] : {std::pair{std::string("session-0"), "MD"}, std::pair{id, "md"}}) {
    auto exported = store.export_session(which, format);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().to_string(), detail.error());
  }
}

TEST(ExportSession, StoredSessionEndToEnd) {
  auto [store, id] = open_with_session("end-to-end.db");
  auto detail = store.get_session_detail(id);
  ASSERT_TRUE(detail && *detail);
  const auto& created_at = (*detail)->session.created_at;
  // Cuts the digits out by position: 2025-03-04T05:06:07 becomes 20250304-050607.
  auto stamp = created_at.substr(0, 4) + created_at.substr(5, 2) + created_at.substr(8, 2) + "-" +
               created_at.substr(11, 2) + created_at.substr(14, 2) + created_at.substr(17, 2);

  auto text = store.export_session(id, "text");
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(text->file_name, "tallowmere-capture-" + stamp + ".txt");
  EXPECT_EQ(text->content, "Tallowmere Capture\nCreated: " + history::format_export_time(created_at) +
                               "\nEngine: Apple SpeechAnalyzer\nDuration: 1:02:05\n\nTranscript\n"
                               "0:00 [You]: Hi.\n1:05 [System]: Yes_*");

  auto as_json = store.export_session(id, "json");
  ASSERT_TRUE(as_json);
  EXPECT_EQ(as_json->content, common::json::dump_pretty(common::json::Json(**detail)));
  auto md = store.export_session(id, "markdown");
  ASSERT_TRUE(md);
  // Only the end is compared, which holds both segments; 65'000 ms shows as 1:05.
  EXPECT_TRUE(md->content.ends_with("**You** (0:00): Hi.\n**System** (1:05): Yes\\_\\*")) << md->content;
}
