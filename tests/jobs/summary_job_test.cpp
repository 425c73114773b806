// The session summary job against the scripted language-model program beside this
// test: stored statuses, titles and the "session-summary" events.
#include <gtest/gtest.h>

#include "../pipeline/app_fixture.hpp"
#include "history/sqlite.hpp"
#include "jobs/summary_job.hpp"
#include "summarize/fake_helper.hpp"
#include "support/log_capture.hpp"

using namespace pipeline_test;
using records::SummaryStatus;
using records::TranscriptionResult;
using records::TranscriptSegment;

namespace {

// Runs the summary job synchronously against a real history store and a scripted model program. A
// successful job makes two model runs, extraction and then synthesis, so answers are queued in
// that order before the job starts. Each test saves a session, runs the job with its id, and
// compares the stored session, the events sent and sometimes the log. The remaining tests cover
// blank or unknown sessions, unfinished summaries, the language setting and store failures.
constexpr const char* kExtract =
    R"({"topics":[{"topic":"Launch","notes":"Ship on Friday."}],"decisions":["Ship Friday"],"actionItems":[]})";
constexpr const char* kSynthesis = R"({"title":"Launch plan","summary":"We ship on Friday."})";
// The two answers merged: title and summary come from the synthesis, the topics, decisions and
// action items from the extraction. It is compared as text, so the order of the keys matters.
constexpr const char* kSummaryJson =
    R"({"title":"Launch plan","summary":"We ship on Friday.","topics":[{"topic":"Launch","notes":"Ship on Friday."}],)"
    R"("decisions":["Ship Friday"],"actionItems":[]})";

// Stores each text as one segment by "You", 900 ms long and starting 1000 ms after the one before:
// two texts give 0-900 and 1000-1900.
std::string save_session(const state::AppHandle& app, std::vector<std::string> texts) {
  TranscriptionResult result;
  std::uint64_t start = 0;
  for (auto& text : texts) {
    // The text is appended here before it is moved into the segment below; the other way round it
    // could already be empty. No separator is added between texts.
    result.text += text;
    result.segments.push_back(TranscriptSegment{.start_ms = start, .end_ms = start + 900, .text = std::move(text),
                                                .speaker_label = "You"});
    start += 1000;
  }
  auto session = app.state->history.lock()->save_transcription_result(
      result, records::SessionMode::Capture, 2000, std::nullopt);
  EXPECT_TRUE(session) << session.error();
  return session->id;
}

// Reads the session afresh from the store. The answer has two layers, a possible error and a
// possible absence, and both are checked.
records::Session stored(const state::AppHandle& app, const std::string& id) {
  auto detail = app.state->history.lock()->get_session_detail(id);
  EXPECT_TRUE(detail && *detail);
  return (*detail)->session;
}

}  // namespace

TEST(SummaryJob, RunningThenDoneStoresTheSummaryAndTheTitle) {
  summarize_test::FakeHelper fake;
  fake.answer(kExtract);
  fake.answer(kSynthesis);
  auto app = make_app();
  auto id = save_session(app, {"we ship on friday"});
  // The job has finished when this returns, so events and stored values can be read without
  // waiting.
  jobs::generate_session_summary(app, id);

  auto events = payloads(app, "session-summary");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"sessionId":")" + id + R"(","status":"running"})");
  // The "done" event carries the full summary and the title, so a listener need not read the
  // store.
  EXPECT_EQ(events[1], R"({"sessionId":")" + id + R"(","status":"done","title":"Launch plan","summary":)" +
                           kSummaryJson + "}");
  auto session = stored(app, id);
  EXPECT_EQ(session.summary_status, SummaryStatus::Done);
  EXPECT_EQ(session.title, "Launch plan");
  ASSERT_TRUE(session.summary);
  EXPECT_EQ(common::json::dump_compact(common::json::Json(*session.summary)), kSummaryJson);
  // Two calls: one extraction and one synthesis.
  EXPECT_EQ(fake.calls().size(), 2u);
}

TEST(SummaryJob, RegenerationKeepsTheTitleAndAFailureEmptiesTheSummary) {
  summarize_test::FakeHelper fake;
  auto app = make_app();
  auto id = save_session(app, {"first words", "second words"});
  // Gives the session a title before any summary exists. The generated "Launch plan" must not
  // replace it.
  app.state->history.lock()->update_session_summary(id, SummaryStatus::Done, "My own title", std::nullopt);
  fake.answer(kExtract);
  fake.answer(kSynthesis);
  jobs::generate_session_summary(app, id);
  EXPECT_EQ(stored(app, id).title, "My own title");
  EXPECT_TRUE(stored(app, id).summary);

  // The text with its trailing newline becomes the event's error without it.
  fake.answer("", "the model ran out of memory\n", "1");
  jobs::generate_session_summary(app, id);
  auto events = payloads(app, "session-summary");
  // Events pile up over both jobs: indexes 0 and 1 belong to the first, 2 and 3 to the failing
  // one.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], R"({"sessionId":")" + id + R"(","status":"running"})");
  EXPECT_EQ(events[3], R"({"sessionId":")" + id + R"(","status":"failed","error":"the model ran out of memory"})");
  auto session = stored(app, id);
  EXPECT_EQ(session.summary_status, SummaryStatus::Failed);
  // The summary stored by the first job is gone after the failure, while the title stays.
  EXPECT_FALSE(session.summary);
  EXPECT_EQ(session.title, "My own title");
}

TEST(SummaryJob, UnknownSessionsAndBlankTranscriptsChangeNothing) {
  summarize_test::FakeHelper fake;
  auto app = make_app();
  // Both segments hold only whitespace, so there is nothing to summarise and the model must not be
  // run.
  auto id = save_session(app, {"  ", "\n"});
  app.state->history.lock()->update_session_summary(id, SummaryStatus::Unavailable, std::nullopt, std::nullopt);
  // Capturing starts after the setup, so the lines checked below can only come from the two jobs.
  test_support::LogCapture logs;
  jobs::generate_session_summary(app, id);
  jobs::generate_session_summary(app, "session-unknown");
  EXPECT_TRUE(sink(app).recorded.events().empty());
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(logs.lines().empty());
  // The earlier status survives, which shows that the job never marked the session as running.
  EXPECT_EQ(stored(app, id).summary_status, SummaryStatus::Unavailable);
}

TEST(SummaryJob, SummariesLeftUnfinishedByAnEndedProcessBecomeFailed) {
  auto app = make_app();
  auto running = save_session(app, {"a"});
  auto pending = save_session(app, {"b"});
  auto done = save_session(app, {"c"});
  auto none = save_session(app, {"d"});
  {
    // The block ends the lock before the checks below, because stored() locks the history again.
    auto store = app.state->history.lock();
    store->update_session_summary(running, SummaryStatus::Running, std::nullopt, std::nullopt);
    store->update_session_summary(pending, SummaryStatus::Pending, std::nullopt, std::nullopt);
    store->update_session_summary(done, SummaryStatus::Done, std::nullopt, std::nullopt);
    auto changed = store->fail_unfinished_summaries();
    ASSERT_TRUE(changed) << changed.error();
    // Only the running and the pending session change; the finished one and the one that never had
    // a status are left alone.
    EXPECT_EQ(*changed, 2);
  }
  EXPECT_EQ(stored(app, running).summary_status, SummaryStatus::Failed);
  EXPECT_EQ(stored(app, pending).summary_status, SummaryStatus::Failed);
  EXPECT_EQ(stored(app, done).summary_status, SummaryStatus::Done);
  EXPECT_FALSE(stored(app, none).summary_status);
}

TEST(SummaryJob, TheSettingsLanguageGoesToEveryRun) {
  for (std::optional<std::string> language : {std::optional<std::string>{}, std::optional<std::string>{"ja"}}) {
    SCOPED_TRACE(language.value_or("<none>"));
    // A new helper per language, so the calls counted below belong to this round only.
    summarize_test::FakeHelper fake;
    fake.answer(kExtract);
    fake.answer(kSynthesis);
    auto settings = settings::AppSettings::defaults();
    settings.language = language;
    auto app = make_app(settings);
    auto id = save_session(app, {"we ship", "on friday"});
    jobs::generate_session_summary(app, id);

    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args.at(0), "extract");
    // Both segments have the same speaker, so they are joined into one line with a single "You: "
    // prefix.
    EXPECT_EQ(calls[0].input, "You: we ship on friday");
    EXPECT_EQ(calls[1].args.at(0), "synthesize");
    // The synthesis does not see the transcript. It gets the extraction as a list, one line per
    // topic and one per decision.
    EXPECT_EQ(calls[1].input, "- Launch: Ship on Friday.\n- decision: Ship Friday");
    for (const auto& call : calls) {
      // The language is a third argument, present only when the setting has a value. Both runs
      // must carry it.
      ASSERT_EQ(call.args.size(), language ? 3u : 2u);
      if (language) {
        EXPECT_EQ(call.args[2], *language);
      }
    }
    EXPECT_EQ(stored(app, id).summary_status, SummaryStatus::Done);
  }
}

TEST(SummaryJob, StoreFailuresAreLogged) {
  {
    SCOPED_TRACE("a session that cannot be read: a warning, no status, no event");
    summarize_test::FakeHelper fake;
    auto test_app = make_test_app();
    auto& app = test_app.app;
    auto id = save_session(app, {"we ship on friday"});
    // A second connection to the same database file damages it from outside while the app keeps
    // its own connection open.
    auto other = history::sqlite::Connection::open(test_app.database);
    ASSERT_TRUE(other) << other.error();
    // The session row is still there but its segments cannot be read, so this is a load failure,
    // not an unknown session, which would stay silent.
    auto broken = other->execute_batch("ALTER TABLE segments RENAME TO segments_moved;");
    ASSERT_TRUE(broken) << broken.error();

    test_support::LogCapture logs;
    jobs::generate_session_summary(app, id);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, common::log::Level::Warn);
    EXPECT_EQ(lines[0].target, "tallowmere_lib");
    EXPECT_TRUE(lines[0].message.starts_with("summary: failed to load session " + id + ": ")) << lines[0].message;
    EXPECT_NE(lines[0].message.find("segments"), std::string::npos) << lines[0].message;
    EXPECT_TRUE(payloads(app, "session-summary").empty());
    EXPECT_TRUE(fake.calls().empty());
  }
  {
    SCOPED_TRACE("a store that refuses the update: a warning per step, the events still sent");
    summarize_test::FakeHelper fake;
    fake.answer(kExtract);
    fake.answer(kSynthesis);
    auto test_app = make_test_app();
    auto& app = test_app.app;
    auto id = save_session(app, {"we ship on friday"});
    auto other = history::sqlite::Connection::open(test_app.database);
    ASSERT_TRUE(other) << other.error();
    // The trigger is added after the session is saved. It rejects updates but not reads, so the
    // job can still load the transcript and run the model.
    auto broken = other->execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    ASSERT_TRUE(broken) << broken.error();

    test_support::LogCapture logs;
    jobs::generate_session_summary(app, id);
    const std::string warning = "summary: failed to persist for " + id + ": failed to update session summary: ";
    auto lines = logs.lines();
    // One warning for storing "running" and one for storing "done": the first failure does not
    // stop the job.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, common::log::Level::Warn);
      EXPECT_EQ(line.target, "tallowmere_lib");
      EXPECT_TRUE(line.message.starts_with(warning)) << line.message;
      EXPECT_NE(line.message.find("disk is full"), std::string::npos) << line.message;
    }
    auto events = payloads(app, "session-summary");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], R"({"sessionId":")" + id + R"(","status":"running"})");
    EXPECT_TRUE(events[1].starts_with(R"({"sessionId":")" + id + R"(","status":"done","title":"Launch plan")"))
        << events[1];
    auto session = stored(app, id);
    // Both updates were refused, so the row still looks as it did when it was saved, although
    // listeners were told "done".
    EXPECT_FALSE(session.summary_status);
    EXPECT_FALSE(session.summary);
  }
}
