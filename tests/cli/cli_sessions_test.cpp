// transcribe, history, export, summarize and status end to end: the built program,
// the real speech program and a real session database in this test's own HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cli_support.hpp"
#include "history/history_store.hpp"
#include "history/sqlite.hpp"
#include "settings/settings.hpp"
#include "summarize/fake_helper.hpp"
#include "support/crashed_library.hpp"
#include "support/unwritable.hpp"
#include "transcribe/download.hpp"
#include "whisper/whisper_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::parse_printed;
using cli_test::run_cli;
using common::json::Json;

// Settings as the application writes them.
void save_settings(const std::function<void(settings::AppSettings&)>& change) {
  // Starts from the defaults on each call, not from what an earlier call saved, so the change
  // passed in is the whole difference from a default setup.
  auto values = settings::AppSettings::defaults();
  change(values);
  auto saved = settings::save(values);
  // A fatal assertion leaves this helper but not the test that called it: after a failed save the
  // test goes on with the settings it had before.
  ASSERT_TRUE(saved) << saved.error();
}

// Keeps the object's own iteration order, so comparing the result with a literal list checks the
// order of the printed keys as well as their names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Reads the library through a fresh run of the program, so a test sees what is stored on disk. The
// check is an EXPECT because a fatal assertion cannot be used in a function that returns a value;
// after a failed command the parse still runs.
Json history_json() {
  auto out = run_cli({"history", "--json"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_text;
  return parse_printed(out.stdout_text);
}

// A failed command: status 1, nothing on standard output, one "error: " line.
void expect_failure(const common::process::Output& out, const std::string& line) {
  // Whole-text comparisons: the helper adds the prefix and the final newline, so callers pass the
  // bare message, and an extra warning line fails the check too.
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, "error: " + line + "\n");
}

// The steps share one library and build on each other. The first two runs save a session, the
// later ones must not, and the history checks at the end count on exactly two.
TEST(CliTranscribe, SampleThroughTheSpeechProgram) {
  const fs::path media = test_support::test_root() / "media";
  const fs::path sample = cli_test::write_sample_wav(media / "goforward.wav");

  auto text = run_cli({"transcribe", sample.string()});
  EXPECT_EQ(text.status.code, 0) << text.stderr_text;
  EXPECT_EQ(text.stdout_text, std::string(cli_test::kSpeechText) + "\n");
  // Fatal, because the id is cut out by position below and that is meaningless without this
  // prefix.
  ASSERT_TRUE(text.stderr_text.starts_with("saved session: session-")) << text.stderr_text;
  EXPECT_EQ(cli_test::lines(text.stderr_text), 1u);
  // The prefix "saved session: " is 15 characters and the line ends in a newline, so 16 characters
  // are not part of the id. With "saved session: session-7\n", 25 characters long, this takes 9
  // from position 15: "session-7".
  const std::string first_id = text.stderr_text.substr(15, text.stderr_text.size() - 16);

  // A relative path through a relative link, from another working folder.
  const fs::path links = test_support::test_root() / "links";
  fs::create_directories(links);
  // The link's target is stored as written and resolved from the folder that holds the link, so
  // "../media" leads from links back up to the test root and into media.
  fs::create_symlink("../media/goforward.wav", links / "speech.wav");
  auto json = run_cli({"transcribe", "speech.wav", "--json"}, {.working_dir = links});
  EXPECT_EQ(json.status.code, 0) << json.stderr_text;
  EXPECT_EQ(json.stderr_text, "");  // the id is in the record, not on standard error
  auto record = parse_printed(json.stdout_text);
  EXPECT_EQ(keys(record), (std::vector<std::string>{"sessionId", "engine", "durationMs", "detectedLanguage",
                                                    "detectionConfidence", "text", "segments"}));
  EXPECT_TRUE(record["sessionId"].is_string());
  // Transcribing the same file again makes a second session; it neither reuses nor replaces the
  // first.
  EXPECT_NE(record["sessionId"], first_id);
  EXPECT_EQ(record["engine"], "apple_speech");
  EXPECT_EQ(record["durationMs"], 2786);
  EXPECT_EQ(record["text"], cli_test::kSpeechText);
  ASSERT_EQ(record["segments"].size(), 1u);
  const auto& segment = record["segments"][0];
  EXPECT_EQ(keys(segment), (std::vector<std::string>{"startMs", "endMs", "text", "source", "confidence", "speakerLabel"}));
  EXPECT_EQ(segment["source"], "file");
  EXPECT_EQ(segment["text"], cli_test::kSpeechText);
  EXPECT_LT(segment["startMs"].get<int>(), segment["endMs"].get<int>());

  // Not saved: no id anywhere, and the database keeps its two sessions. The model
  // option means nothing to the speech program.
  auto unsaved = run_cli({"transcribe", sample.string(), "--no-save", "--engine", "apple", "--model", "tiny"});
  EXPECT_EQ(unsaved.status.code, 0) << unsaved.stderr_text;
  EXPECT_EQ(unsaved.stdout_text, std::string(cli_test::kSpeechText) + "\n");
  EXPECT_EQ(unsaved.stderr_text, "");
  auto unsaved_json = run_cli({"transcribe", sample.string(), "--no-save", "--json"});
  EXPECT_TRUE(parse_printed(unsaved_json.stdout_text)["sessionId"].is_null());

  // The vocabulary of the settings applies to the text and to every segment.
  save_settings([](auto& values) { values.vocabulary = {{"ten meters", "10 m"}, {"go", "Go"}}; });
  // Both rules act on "go forward ten meters": "ten meters" becomes "10 m" and "go" becomes "Go".
  // The settings stay saved for the rest of the test, but the sessions listed at the end were
  // stored before this and no later step looks at their text.
  auto replaced = parse_printed(run_cli({"transcribe", sample.string(), "--no-save", "--json"}).stdout_text);
  EXPECT_EQ(replaced["text"], "Go forward 10 m");
  EXPECT_EQ(replaced["segments"][0]["text"], "Go forward 10 m");

  // Files that are not there or not audio.
  std::ofstream(media / "notes.wav") << "not a recording";
  // Holds the start of the expected message because the decoder's own reason follows it. The file
  // is named as it was typed, so the relative missing.wav stays relative in the error.
  struct Case {
    std::string file;
    std::string message_start;
  } failures[] = {
      {"missing.wav", "error: could not decode missing.wav: "},
      {(media / "notes.wav").string(), "error: could not decode " + (media / "notes.wav").string() + ": "},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.file);
    // Even with --json a failure prints no JSON: standard output stays empty and the error goes to
    // standard error as plain text.
    auto out = run_cli({"transcribe", c.file, "--json"});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_TRUE(out.stderr_text.starts_with(c.message_start)) << out.stderr_text;
    EXPECT_EQ(cli_test::lines(out.stderr_text), 1u);
  }

  // Newest first, both stored with the canonical path of the one file.
  auto rows = run_cli({"history"});
  EXPECT_EQ(rows.status.code, 0);
  EXPECT_EQ(rows.stderr_text, "");
  ASSERT_EQ(cli_test::lines(rows.stdout_text), 2u) << rows.stdout_text;
  // The newer session is the one made through the link, so its id must open the output.
  EXPECT_TRUE(rows.stdout_text.starts_with(record["sessionId"].get<std::string>() + "\t")) << rows.stdout_text;
  // The searched text runs across a line break, from the end of the first row to the start of the
  // second, which proves that the older session comes right after the newer one. The length is cut
  // to whole seconds, not rounded: 2786 ms shows as 0:02.
  EXPECT_NE(rows.stdout_text.find("\tFileImport\t0:02\n" + first_id + "\t"), std::string::npos) << rows.stdout_text;
  auto listed = history_json();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& session : listed) {
    EXPECT_EQ(session["mode"], "file_import");
    EXPECT_EQ(session["durationMs"], 2786);
    EXPECT_EQ(session["sourcePath"], fs::canonical(sample).string());
  }
  EXPECT_EQ(cli_test::lines(run_cli({"history", "--limit", "1"}).stdout_text), 1u);
  // Zero is a real limit that gives an empty array; it does not mean "no limit".
  EXPECT_EQ(run_cli({"history", "--limit", "0", "--json"}).stdout_text, "[]\n");
}

// The refusals have to come first: once the model file is copied into place further down, the base
// model counts as downloaded.
TEST(CliTranscribe, WhisperOnlyWithItsModel) {
  const fs::path sample = cli_test::write_sample_wav(test_support::test_root() / "goforward.wav");
  const fs::path base = transcribe::download::model_path(transcribe::download::WhisperModel::Base);
  const fs::path tiny = transcribe::download::model_path(transcribe::download::WhisperModel::Tiny);
  // No --model is given here, so the name in the message also shows that the default is base.
  expect_failure(run_cli({"transcribe", sample.string(), "--engine", "whisper"}),
                 "Whisper model 'base' is not downloaded (expected at " + base.string() +
                     "). Download it from Tallowmere app Settings first.");
  expect_failure(run_cli({"transcribe", sample.string(), "--engine", "whisper", "--model", "tiny"}),
                 "Whisper model 'tiny' is not downloaded (expected at " + tiny.string() +
                     "). Download it from Tallowmere app Settings first.");

  // The generated model says its script for any audio; it needs the language fixed.
  fs::create_directories(base.parent_path());
  // A model is found by its path, so the small scripted file becomes "base" simply by being copied
  // to where that model is expected.
  fs::copy_file(test_support::fixture_dir() / "whisper" / "scripted.bin", base);
  auto out = run_cli({"transcribe", sample.string(), "--engine", "whisper", "--language", "en", "--json"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_text;
  EXPECT_EQ(out.stderr_text, "");  // whisper.cpp's own logging goes nowhere
  auto record = parse_printed(out.stdout_text);
  EXPECT_EQ(record["engine"], "whisper");
  EXPECT_EQ(record["text"], "hello world this is a test");
  ASSERT_EQ(record["segments"].size(), 1u);
  EXPECT_EQ(record["segments"][0]["source"], "file");

  auto listed = history_json();
  // One session in all: the two refused runs above saved nothing.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], record["sessionId"]);
  EXPECT_EQ(listed[0]["engine"], "whisper");
}

// A model file that whisper.cpp would abort on is refused before it is loaded: the
// command ends with its error and status 1, and saves nothing.
TEST(CliTranscribe, ASpoiltModelIsAnErrorNotACrash) {
  const fs::path sample = cli_test::write_sample_wav(test_support::test_root() / "goforward.wav");
  const fs::path base = transcribe::download::model_path(transcribe::download::WhisperModel::Base);
  fs::create_directories(base.parent_path());
  for (const auto& spoilt : whisper_test::spoilt_models()) {
    SCOPED_TRACE(spoilt.what);
    // Each spoilt model replaces the one before at the same path. A failed write has to stop the
    // test, or the run below would be judged against the previous model's bytes.
    ASSERT_TRUE(common::files::write_atomically(base, spoilt.bytes));
    auto out = run_cli({"transcribe", sample.string(), "--engine", "whisper", "--model", "base", "--language", "en"});
    EXPECT_EQ(out.status.code, 1) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_TRUE(out.stderr_text.starts_with("error: whisper context error: not a usable Whisper model: "))
        << out.stderr_text;
  }
  // Checked once after the loop, which is enough because a session saved by any of the runs would
  // still be listed.
  EXPECT_EQ(history_json().size(), 0u);
}

// Gives each test a library holding one saved session of the sample recording, made by the program
// itself. If that fails, the fatal assertion in SetUp keeps the test body from running with an
// empty id.
class CliSessionCommands : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path sample = cli_test::write_sample_wav(test_support::test_root() / "goforward.wav");
    auto out = run_cli({"transcribe", sample.string(), "--json"});
    ASSERT_EQ(out.status.code, 0) << out.stderr_text;
    id_ = parse_printed(out.stdout_text)["sessionId"].get<std::string>();
  }

  // Fetches the session anew through the export command, so calls before and after a summarize
  // show what that command stored.
  Json stored_session() {
    auto out = run_cli({"export", id_, "--format", "json"});
    EXPECT_EQ(out.status.code, 0) << out.stderr_text;
    return parse_printed(out.stdout_text)["session"];
  }

  // Id of the session saved by SetUp, passed to the commands under test.
  std::string id_;
};

// The empty format list checks that leaving out --format gives the same opening and transcript
// line as "text". For the subtitle formats the milliseconds are left open, so small shifts in the
// speech program's timing do not matter.
TEST_F(CliSessionCommands, ExportInEveryFormat) {
  struct Case {
    std::vector<std::string> format;
    std::string starts_with;
    std::string contains;
  } cases[] = {
      {{}, "Tallowmere File Import\n", "0:00 [File]: go forward ten meters\n"},
      {{"--format", "text"}, "Tallowmere File Import\n", "0:00 [File]: go forward ten meters\n"},
      {{"--format", "markdown"}, "# File Import - ", "**File** (0:00): go forward ten meters\n"},
      {{"--format", "json"}, "{\n  \"session\": {\n", "\"text\": \"go forward ten meters\""},
      {{"--format", "html"}, "<!doctype html>\n", "go forward ten meters"},
      {{"--format", "srt"}, "1\n00:00:00,", " --> 00:00:02,"},
      {{"--format", "vtt"}, "WEBVTT\n\n00:00:00.", "\ngo forward ten meters\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"export", id_};
    args.insert(args.end(), c.format.begin(), c.format.end());
    // Element 1 is the value after --format. The default case has no elements, so the empty check
    // must come before the index.
    SCOPED_TRACE(c.format.empty() ? "default" : c.format[1]);
    auto out = run_cli(args);
    EXPECT_EQ(out.status.code, 0) << out.stderr_text;
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_TRUE(out.stdout_text.starts_with(c.starts_with)) << out.stdout_text;
    EXPECT_NE(out.stdout_text.find(c.contains), std::string::npos) << out.stdout_text;
    EXPECT_TRUE(out.stdout_text.ends_with("\n")) << out.stdout_text;
  }
  // The content's own last line break, then exactly one added.
  EXPECT_TRUE(run_cli({"export", id_, "--format", "srt"}).stdout_text.ends_with("meters\n\n"));
  // Plain text has no line break of its own at the end, so one newline must directly follow the
  // last word; a second one would fail this.
  EXPECT_TRUE(run_cli({"export", id_}).stdout_text.ends_with("meters\n"));
}

// Runs summarize first with the built program, which must refuse and leave the session untouched,
// then with a copy whose neighbouring model program is scripted. The null checks in between give
// the later "done" status something to differ from.
TEST_F(CliSessionCommands, SummarizeUnavailableThenDoneBesideAFakeModelProgram) {
  // The language-model program of this platform has no model: nothing is stored.
  expect_failure(run_cli({"summarize", id_}), "This device does not support Apple Intelligence.");
  auto before = stored_session();
  EXPECT_TRUE(before["summaryStatus"].is_null());
  EXPECT_TRUE(before["summary"].is_null());
  EXPECT_TRUE(before["title"].is_null());

  // A copy of the program with a scripted model program (and the real speech program) beside it.
  const fs::path app = test_support::test_root() / "app";
  fs::create_directories(app);
  // The program uses the helpers that lie beside it, so it needs a folder of its own here; the
  // last argument of run_cli then selects this copy instead of the built program.
  fs::copy_file(cli_test::cli_program(), app / "tallowmere-cli");
  fs::copy_file(test_support::bin_dir() / "fake-llm" / "tallowmere-apple-llm", app / "tallowmere-apple-llm");
  fs::create_symlink(test_support::bin_dir() / "tallowmere-apple-speech", app / "tallowmere-apple-speech");
  summarize_test::FakeHelper fake;
  const std::string extract =
      R"({"topics":[{"topic":"Directions","notes":"Go forward ten meters."}],"decisions":["Move ahead"],)"
      R"("actionItems":[{"text":"Walk","owner":"You"},{"text":"Measure"}]})";
  const std::string synthesis = R"({"title":"Heading out","summary":"A short instruction."})";
  // One summarize calls the model program twice, first to extract topics, decisions and actions,
  // then to write the title and summary. The answers must be queued in that order.
  fake.answer(extract + "\n");
  fake.answer(synthesis + "\n");
  auto done = run_cli({"summarize", id_}, {}, app / "tallowmere-cli");
  EXPECT_EQ(done.status.code, 0) << done.stderr_text;
  EXPECT_EQ(done.stderr_text, "");
  // The title and summary come from the second answer, the lists from the first. An action without
  // an owner is printed without brackets, as "Measure" is.
  EXPECT_EQ(done.stdout_text,
            "Heading out\n\nA short instruction.\n\nTopics:\n  - Directions: Go forward ten meters.\n\n"
            "Decisions:\n  - Move ahead\n\nAction items:\n  - [You] Walk\n  - Measure\n");
  auto calls = fake.calls();
  // Fatal because the calls are indexed next. Two calls also mean that both queued answers were
  // used.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[0], "extract");
  EXPECT_NE(calls[0].input.find("go forward ten meters"), std::string::npos) << calls[0].input;

  auto after = stored_session();
  EXPECT_EQ(after["summaryStatus"], "done");
  EXPECT_EQ(after["title"], "Heading out");

  // The first run used up its two answers, so the second needs its own pair.
  fake.answer(extract + "\n");
  fake.answer(synthesis + "\n");
  auto json = run_cli({"summarize", id_, "--json"}, {}, app / "tallowmere-cli");
  EXPECT_EQ(json.status.code, 0) << json.stderr_text;
  auto summary = parse_printed(json.stdout_text);
  EXPECT_EQ(keys(summary), (std::vector<std::string>{"title", "summary", "topics", "decisions", "actionItems"}));
  EXPECT_EQ(summary["actionItems"][0]["owner"], "You");
}

TEST_F(CliSessionCommands, StatusReport) {
  // Worked out in the test process and compared with what the program prints, so both must resolve
  // the same HOME.
  const std::string db = history::database_path().string();
  auto text = run_cli({"status"});
  EXPECT_EQ(text.status.code, 0) << text.stderr_text;
  EXPECT_EQ(text.stderr_text, "");
  EXPECT_EQ(text.stdout_text,
            "recording: idle\nengine: apple_speech (model base, language auto)\nmodel tiny: not downloaded\n"
            "model base: not downloaded\nmodel small: not downloaded\nmodel medium: not downloaded\n"
            "apple speech: available\ndatabase: " + db + "\n");

  // A stored "whisper" engine reads as the speech program's; a model file on disk counts.
  save_settings([](auto& values) {
    // Only the engine is read differently: the model and language saved beside it must come back
    // unchanged. On the command line, by contrast, --engine whisper does select Whisper.
    values.engine = "whisper";
    values.model = "small";
    values.language = "ja";
  });
  const fs::path small = transcribe::download::model_path(transcribe::download::WhisperModel::Small);
  fs::create_directories(small.parent_path());
  // Seven bytes of text are enough, because status reports that a model file is present, not that
  // it can be loaded.
  std::ofstream(small) << "weights";
  auto json = run_cli({"status", "--json"});
  EXPECT_EQ(json.status.code, 0) << json.stderr_text;
  auto status = parse_printed(json.stdout_text);
  EXPECT_EQ(keys(status), (std::vector<std::string>{"captureRecording", "engine", "model", "language", "models",
                                                    "appleSpeech", "databasePath"}));
  EXPECT_TRUE(status["captureRecording"].is_null());
  EXPECT_EQ(status["engine"], "apple_speech");
  EXPECT_EQ(status["model"], "small");
  EXPECT_EQ(status["language"], "ja");
  // Fatal so that the loop below can index four entries. They must follow the order of
  // kWhisperModels, with Small alone marked as downloaded.
  ASSERT_EQ(status["models"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(status["models"][i]["model"], std::string(transcribe::download::model_name(transcribe::download::kWhisperModels[i])));
    EXPECT_EQ(status["models"][i]["isDownloaded"], transcribe::download::kWhisperModels[i] == transcribe::download::WhisperModel::Small);
  }
  EXPECT_EQ(status["appleSpeech"], Json::parse(R"({"available": true, "reason": null})"));
  EXPECT_EQ(status["databasePath"], db);
}

}  // namespace

namespace {

// A library that opens but refuses every new session, as one on a disk that has
// become read-only does (file modes do not stop root, a trigger does).
void refuse_new_sessions() {
  // Opening the store creates the database and its tables. This must come first, as SQLite cannot
  // create a trigger on a table that does not exist.
  auto store = history::HistoryStore::open();
  ASSERT_TRUE(store) << store.error();
  auto connection = history::sqlite::Connection::open(history::database_path());
  ASSERT_TRUE(connection) << connection.error();
  // The trigger is part of the database file, so it also binds the program's own process.
  // RAISE(ABORT) cancels the insert and hands its text back as the error, while reads go on
  // working.
  auto made = connection->execute_batch(
      "CREATE TRIGGER refuse_sessions BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'attempt to write a "
      "readonly database'); END;");
  ASSERT_TRUE(made) << made.error();
}

}  // namespace

// Unlike other failures, this one has a result worth keeping: the transcript still goes to
// standard output although the status is 1. That is why expect_failure, which demands empty
// output, does not fit here.
TEST(CliTranscribe, TranscriptIsPrintedWhenTheLibraryCannotStoreIt) {
  const fs::path sample = cli_test::write_sample_wav(test_support::test_root() / "media" / "goforward.wav");
  refuse_new_sessions();

  auto text = run_cli({"transcribe", sample.string()});
  EXPECT_EQ(text.status.code, 1);
  EXPECT_EQ(text.stdout_text, std::string(cli_test::kSpeechText) + "\n");
  EXPECT_TRUE(text.stderr_text.starts_with("error: ")) << text.stderr_text;
  // The word comes from the trigger's message, which shows that the database's own reason reaches
  // the user.
  EXPECT_NE(text.stderr_text.find("readonly"), std::string::npos) << text.stderr_text;
  EXPECT_EQ(cli_test::lines(text.stderr_text), 1u);

  auto json = run_cli({"transcribe", sample.string(), "--json"});
  EXPECT_EQ(json.status.code, 1);
  auto record = parse_printed(json.stdout_text);
  EXPECT_TRUE(record["sessionId"].is_null());
  EXPECT_EQ(record["text"], cli_test::kSpeechText);
  EXPECT_TRUE(json.stderr_text.starts_with("error: ")) << json.stderr_text;
  // Listing still works with the trigger in place, so an empty list means that neither run left a
  // session behind.
  EXPECT_EQ(history_json().size(), 0u);
}

namespace {

// The program's "history" on a library that a killed writer left with sessions in its
// write-ahead log, its folder then mounted read-only: every committed session is listed
// (read in place, or from a private copy without the log's index file), or the command
// fails saying which sessions it would miss. Never the older list alone with status 0.
TEST(CliHistory, ReadOnlyLibraryAfterACrashListsEverySession) {
  // log_index_kept says whether the "-shm" file beside the database survives; temp_folder_usable
  // says whether the program has somewhere to write a private copy.
  struct Case {
    std::string name;
    bool log_index_kept;
    bool temp_folder_usable;
  };
  const std::vector<Case> cases{
      {"log index kept", true, true},
      {"no log index", false, true},
      {"no log index, no copy possible", false, false},
  };
  // Gives each case a folder of its own, read-only-config-0, then -1 and -2. Being static, it
  // keeps counting if the test is repeated in the same process, so names do not recur.
  static int count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = test_support::test_root() / fmt::format("read-only-config-{}", count++);
    auto mounted = test_support::ScratchMount::mount(config / "Tallowmere", 8 << 20);
    // Mounting may not be permitted where the tests run; the whole test is then skipped, not just
    // this case.
    if (!mounted) GTEST_SKIP() << mounted.error();
    const fs::path database = mounted->folder() / "history.db";
    // The library has to be written, and its index removed where the case asks for it, before the
    // remount: afterwards nothing in the folder can change. "older words" ends up in the main
    // file, the two newer sessions in the log alone.
    auto crashed = test_support::leave_crashed_library(database, {"older words"}, {"newer words", "newest words"});
    ASSERT_TRUE(crashed) << crashed.error();
    // SQLite normally rebuilds a missing "-shm" file when it opens a write-ahead log, which it
    // cannot do in a read-only folder.
    if (!c.log_index_kept) fs::remove(database.string() + "-shm");
    ASSERT_TRUE(mounted->remount_read_only());
    std::vector<std::string> env{"XDG_CONFIG_HOME=" + config.string()};
    // Declared outside the block below so that the mount is still held when the program runs.
    std::optional<test_support::ScratchMount> temp;
    if (!c.temp_folder_usable) {
      auto made = test_support::ScratchMount::mount(config / "temp", 1 << 20);
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(made->remount_read_only());
      env.push_back("TMPDIR=" + made->folder().string());
      temp.emplace(std::move(*made));
    }

    auto out = run_cli({"history", "--json"}, {.extra_env = env});
    if (!c.temp_folder_usable) {
      EXPECT_EQ(out.status.code, 1);
      EXPECT_EQ(out.stdout_text, "");
      EXPECT_TRUE(out.stderr_text.starts_with(
          "error: failed to open history db: the session database is on a read-only file system and its log " +
          database.string() + "-wal cannot be read there: the sessions saved between "))
          << out.stderr_text;
      // No list was printed, so there is nothing to parse for this case.
      continue;
    }
    ASSERT_EQ(out.status.code, 0) << out.stderr_text;
    auto listed = parse_printed(out.stdout_text);
    std::vector<std::string> ids;
    for (const auto& session : listed) ids.push_back(session["id"].get<std::string>());
    // The logged sessions are in the order they were written, so index 1 is "newest words" and
    // comes first, then "newer words", then "older words" from the main file. Reading the main
    // file alone would give just the last of the three.
    const std::vector<std::string> expected{crashed->logged[1], crashed->logged[0], crashed->checkpointed[0]};
    EXPECT_EQ(ids, expected);  // newest first
  }
}

}  // namespace
