// The speech-recognition program's client, against the real program and small fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "support/speech_sample.hpp"
#include "support/test_env.hpp"
#include "transcribe/apple_speech.hpp"

namespace fs = std::filesystem;
namespace apple = transcribe::apple;
using records::TranscriptionRequest;

namespace {

// A fake program in a folder of its own; it records its arguments (NUL-separated),
// the mode and bytes of its input file, then plays `body`.
fs::path make_fake(const std::string& name, const std::string& body) {
  // A folder per name keeps the recordings of different fakes apart; recorded() and
  // recorded_args() find them beside the program.
  auto dir = test_support::test_root() / "fakes" / name;
  fs::create_directories(dir);
  auto path = dir / "tallowmere-apple-speech";
  // The stream is a temporary, so the file is complete and closed at the end of this statement.
  // Linux refuses to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n"
                      << "here=$(dirname \"$0\")\n"
                      << "printf '%s\\0' \"$@\" > \"$here/args\"\n"
                      << "if [ -f \"$2\" ]; then stat -c %a \"$2\" > \"$here/mode\"; cat \"$2\" > \"$here/input\"; fi\n"
                      << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Splits the recording at NULs, so "status", NUL, "fr-FR", NUL gives two arguments, and an
// argument with a newline in it stays whole. The list is empty if the fake never ran.
std::vector<std::string> recorded_args(const fs::path& fake) {
  auto bytes = common::files::read_all(fake.parent_path() / "args");
  std::vector<std::string> args;
  if (!bytes) return args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if ((*bytes)[i] == '\0') {
      args.push_back(bytes->substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// Gives an empty string when nothing was recorded, so an absent recording and an empty one look
// the same.
std::string recorded(const fs::path& fake, const std::string& what) {
  return common::files::read_all(fake.parent_path() / what).value_or("");
}

// Temporary sample files the client left in the temporary folder.
std::vector<fs::path> leftover_inputs() {
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(common::paths::temp_dir())) {
    // The same prefix is checked on the path handed to the program in the command-line test, so
    // this search matches the files the client really makes.
    if (entry.path().filename().string().starts_with("tallowmere-apple-speech-")) left.push_back(entry.path());
  }
  return left;
}

std::string heredoc(const std::string& text) { return "cat <<'EOF'\n" + text + "\nEOF"; }

TranscriptionRequest request_of(std::vector<float> samples, std::optional<std::string> language = std::nullopt) {
  TranscriptionRequest request;
  request.audio.samples = std::move(samples);
  // Sixteen samples make a millisecond, that is 16 kHz. The division rounds down, so the tests
  // with one or three samples have a duration of 0.
  request.audio.duration_ms = request.audio.samples.size() / 16;
  request.language = std::move(language);
  // The client copies this source onto the segments it returns, which the test with the real
  // program checks.
  request.source = audio::contract::AudioSource::File;
  return request;
}

// Collects what the hooks report, in order of arrival.
struct Observed {
  std::vector<float> progress;
  std::vector<std::string> partial;
};

// The hooks keep a reference to `observed`, so it must live as long as an engine may call them.
apple::AppleStreamHooks hooks_into(Observed& observed) {
  apple::AppleStreamHooks hooks;
  hooks.progress = std::make_shared<std::function<void(float)>>([&](float value) { observed.progress.push_back(value); });
  hooks.partial =
      std::make_shared<std::function<void(const std::string&)>>([&](const std::string& text) { observed.partial.push_back(text); });
  return hooks;
}

// The smallest answer that counts as success, for tests that look at something other than the
// text.
constexpr const char* kResult = R"({"type":"result","text":"ok","segments":[]})";

}  // namespace

TEST(AppleSpeechClient, FindsTheProgramBesideTheExecutable) {
  auto path = apple::helper_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, test_support::bin_dir() / "tallowmere-apple-speech");
}

TEST(AppleSpeechClient, TranscribesWithTheRealProgram) {
  auto raw = common::files::read_all(test_support::kGoForwardRaw);
  ASSERT_TRUE(raw);
  std::vector<float> samples;
  // Stepping by two with `i + 1` in the condition ignores an odd last byte instead of reading past
  // the end.
  for (std::size_t i = 0; i + 1 < raw->size(); i += 2) {
    // Joins two bytes, low one first, into a signed sample and scales it: 00 80 becomes -32768 and
    // then -1.0. The casts to uint8_t matter, because a negative char would be sign-extended and
    // overwrite the high byte.
    samples.push_back(static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint8_t>((*raw)[i]) |
                                                                   (static_cast<std::uint8_t>((*raw)[i + 1]) << 8))) /
                      32768.0f);
  }
  Observed observed;
  apple::AppleSpeechEngine engine;
  engine.hooks = hooks_into(observed);
  engine.set_bias_terms({"forward", "meters"});
  auto result = engine.transcribe(request_of(samples, "en"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "go forward ten meters");
  EXPECT_EQ(result->engine, records::EngineKind::AppleSpeech);
  EXPECT_EQ(result->detected_language, "en");
  ASSERT_EQ(result->segments.size(), 1u);
  EXPECT_EQ(result->segments[0].source, audio::contract::AudioSource::File);
  EXPECT_FALSE(result->segments[0].speaker_label);
  EXPECT_EQ(observed.partial, std::vector<std::string>{"go forward ten meters"});
  // One segment gives one progress value, its end measured against the whole duration, so it lies
  // near the end but never above 1.
  ASSERT_EQ(observed.progress.size(), 1u);
  EXPECT_GT(observed.progress[0], 0.5f);
  EXPECT_LE(observed.progress[0], 1.0f);
  EXPECT_TRUE(leftover_inputs().empty());

  EXPECT_TRUE(engine.is_available());
  EXPECT_TRUE(apple::is_apple_speech_available());
  auto status = apple::apple_speech_status("en-US");
  ASSERT_TRUE(status) << status.error();
  // Asked with a hyphen, the program answers with its own spelling of the locale.
  EXPECT_EQ(status->locale, "en_US");
  EXPECT_EQ(apple::supported_languages(), std::vector<std::string>{"en"});
}

TEST(AppleSpeechClient, BuildsTheCommandLineAndHandsOverTheSamples) {
  auto fake = make_fake("args", heredoc(kResult));
  struct Case {
    std::optional<std::string> language;
    std::vector<std::string> bias;
    std::vector<std::string> tail;  // after "transcribe" and the path
  };
  // The language is a bare argument placed before the option and left out when not set. The bias
  // terms travel as a single argument joined by newlines, which the NUL-separated recording can
  // show intact.
  const std::vector<Case> cases = {
      {std::nullopt, {}, {}},
      {"de", {}, {"de"}},
      {std::nullopt, {"Tallowmere", "two words"}, {"--contextual-strings", "Tallowmere\ntwo words"}},
      {"en-GB", {"x"}, {"en-GB", "--contextual-strings", "x"}},
  };
  // -1.5 lies outside the usual range of -1 to 1 and must be handed over unclamped.
  const std::vector<float> samples{0.5f, -1.5f, 0.0f};
  for (const auto& c : cases) {
    apple::AppleSpeechEngine engine;
    engine.bias_terms = c.bias;
    auto result = engine.transcribe_with(fake, request_of(samples, c.language));
    ASSERT_TRUE(result) << result.error().to_string();
    auto args = recorded_args(fake);
    // Asserted before indexing: the checks below read the first two arguments and take the rest
    // from position 2. The last row expects 2 + 3 = 5.
    ASSERT_EQ(args.size(), 2 + c.tail.size());
    EXPECT_EQ(args[0], "transcribe");
    EXPECT_TRUE(fs::path(args[1]).filename().string().starts_with("tallowmere-apple-speech-"));
    EXPECT_EQ(fs::path(args[1]).extension(), ".f32");
    EXPECT_EQ(fs::path(args[1]).parent_path(), common::paths::temp_dir());
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()), c.tail);
    // The file holds recorded speech, so no one but its owner may read it. The fake noted the mode
    // while the file still existed; the newline comes from stat.
    EXPECT_EQ(recorded(fake, "mode"), "600\n");
    // The file is the floats exactly as they lie in memory, with no header: three samples make 12
    // bytes.
    EXPECT_EQ(recorded(fake, "input"),
              std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
    // The input file is gone by the time the call returns.
    EXPECT_FALSE(fs::exists(args[1]));
  }
}

TEST(AppleSpeechClient, ReadsTheStreamAsItComes) {
  // Mixes good lines with ones the client must pass over: text that is not JSON, an unknown type,
  // an empty line and a duration with its key given twice. Had that last one been accepted, the
  // length would be a few milliseconds and the progress values below would all be 1.
  auto fake = make_fake("stream", heredoc(R"({"type":"segment","segment":{"startMs":0,"endMs":500,"text":" early "}}
{"type":"duration","ms":10000}
{"type":"duration","ms":5,"ms":6}
not json
{"type":"mystery"}

{"type":"segment","segment":{"startMs":0,"endMs":2500,"text":"  hello "}}
{"type":"segment","segment":{"startMs":2500,"endMs":3000,"text":"   "}}
{"type":"segment","segment":{"startMs":2500,"endMs":3000,"text":"\u3000\u00a0\u2028"}}
{"type":"segment","segment":{"startMs":3000,"endMs":12000,"text":"\u00a0world\u2029"}}
{"type":"result","text":"first","segments":[]}
{"type":"result","text":"hello world","segments":[{"startMs":0,"endMs":2500,"text":"  hello ","confidence":0.5},{"startMs":2500,"endMs":3000,"text":"   ","confidence":null}],"detectedLanguage":"en","detectionConfidence":null})"));

  Observed observed;
  apple::AppleSpeechEngine engine;
  engine.hooks = hooks_into(observed);
  auto result = engine.transcribe_with(fake, request_of({0.0f}));
  ASSERT_TRUE(result) << result.error().to_string();
  // Ends divided by the 10000 ms duration: 2500 gives 0.25, 3000 gives 0.3 twice, and 12000 gives
  // 1.2, capped at 1. The early segment came before the duration was known, so it has no value.
  EXPECT_EQ(observed.progress, (std::vector<float>{0.25f, 0.3f, 0.3f, 1.0f}));
  // Partial texts are trimmed, Unicode white space included, and a segment with nothing left
  // reports none. Blank segments still move the progress on, which is why there are four values
  // and three texts.
  EXPECT_EQ(observed.partial, (std::vector<std::string>{"early", "hello", "world"}));
  // With two result lines the later one counts.
  EXPECT_EQ(result->text, "hello world");
  ASSERT_EQ(result->segments.size(), 2u);
  // Unlike the partial texts, the segments of the result keep their blanks, and a blank segment is
  // not dropped.
  EXPECT_EQ(result->segments[0].text, "  hello ");
  EXPECT_EQ(result->segments[0].confidence, 0.5f);
  EXPECT_EQ(result->segments[1].text, "   ");
  EXPECT_EQ(result->segments[1].start_ms, 2500u);
  EXPECT_EQ(result->detected_language, "en");
  // A null in the answer is the same as no value.
  EXPECT_FALSE(result->detection_confidence);

  Observed muted_observed;
  engine.hooks = hooks_into(muted_observed);
  // Muting silences both hooks although they are set; the transcription itself still succeeds.
  engine.set_observers_muted(true);
  ASSERT_TRUE(engine.transcribe_with(fake, request_of({0.0f})));
  EXPECT_TRUE(muted_observed.progress.empty());
  EXPECT_TRUE(muted_observed.partial.empty());
}

TEST(AppleSpeechClient, AZeroDurationCountsAsOneMillisecond) {
  auto fake = make_fake("zero", heredoc(std::string(R"({"type":"duration","ms":0}
{"type":"segment","segment":{"startMs":0,"endMs":0,"text":"a"}}
{"type":"segment","segment":{"startMs":0,"endMs":7,"text":"b"}}
)") + kResult));
  Observed observed;
  apple::AppleSpeechEngine engine;
  engine.hooks = hooks_into(observed);
  ASSERT_TRUE(engine.transcribe_with(fake, request_of({0.0f})));
  // With the duration taken as 1 ms, an end of 0 gives 0 and an end of 7 is capped at 1. Dividing
  // by the real zero would make the first value not a number.
  EXPECT_EQ(observed.progress, (std::vector<float>{0.0f, 1.0f}));
}

TEST(AppleSpeechClient, FailuresCarryTheProgramsWordsAndLeaveNoFileBehind) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // A clean exit without a result line is a failure, and so is a non-zero exit after a complete
  // result: the exit status outweighs the output. Words on standard error are trimmed and passed
  // on. Without any, a plain failure and a death by signal give the same general text.
  const std::vector<Case> cases = {
      {"no-result", heredoc(R"({"type":"duration","ms":100}
{"type":"segment","segment":{"startMs":0,"endMs":50,"text":"a"}})"),
       "transcription failed: Apple Speech helper produced no result"},
      {"silent-failure", "exit 1", "transcription failed: Apple SpeechAnalyzer helper failed."},
      {"failure", heredoc(kResult) + "\nprintf '  Invalid audio input.\\n' >&2\nexit 1",
       "transcription failed: Invalid audio input."},
      {"signal", "kill -9 $$", "transcription failed: Apple SpeechAnalyzer helper failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = make_fake(c.name, c.body);
    apple::AppleSpeechEngine engine;
    auto result = engine.transcribe_with(fake, request_of({0.25f}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    // Checked in every case, since a failed run must also remove its input file.
    EXPECT_TRUE(leftover_inputs().empty());
  }

  apple::AppleSpeechEngine engine;
  // The folder does not exist, so the program cannot even be started. The end of the message is
  // not compared, just its fixed beginning.
  auto missing = engine.transcribe_with(test_support::test_root() / "nowhere" / "tallowmere-apple-speech", request_of({0.0f}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("transcription failed: failed to run Apple Speech helper: "))
      << missing.error().to_string();
  EXPECT_TRUE(leftover_inputs().empty());
}

TEST(AppleSpeechClient, StatusAnswersAndTheirFailures) {
  // Blanks round the answer are accepted, and a null locale is read as none.
  auto downloading = make_fake("status-downloading", heredoc(R"( {"available":false,"status":"downloading","locale":null} )"));
  auto status = apple::apple_speech_status_with(downloading, "fr-FR");
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->available);
  EXPECT_EQ(status->status, "downloading");
  EXPECT_FALSE(status->locale);
  EXPECT_EQ(recorded_args(downloading), (std::vector<std::string>{"status", "fr-FR"}));
  // Without a reason in the answer, the sentence is built from the status word.
  EXPECT_EQ(apple::unavailable_reason(status), "Apple SpeechAnalyzer status is downloading.");

  auto with_reason = make_fake("status-reason", heredoc(R"({"available":false,"status":"unsupported","reason":"No."})"));
  ASSERT_TRUE(apple::apple_speech_status_with(with_reason, std::nullopt));
  // No locale means no second argument, not an empty one.
  EXPECT_EQ(recorded_args(with_reason), std::vector<std::string>{"status"});
  EXPECT_EQ(apple::unavailable_reason(apple::apple_speech_status_with(with_reason, std::nullopt)), "No.");

  // The first value is complete and valid, but anything more after it makes the whole answer
  // invalid.
  auto trailing = make_fake("status-trailing", heredoc(R"({"available":true,"status":"installed"} {})"));
  auto bad = apple::apple_speech_status_with(trailing, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid Apple Speech status response: ")) << bad.error();

  // `available` is required, and the error names the field, so a partial answer is not taken to
  // mean unavailable.
  auto missing_key = make_fake("status-missing", heredoc(R"({"status":"installed"})"));
  auto incomplete = apple::apple_speech_status_with(missing_key, std::nullopt);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "invalid Apple Speech status response: missing field `available`");

  auto failing = make_fake("status-failing", "echo 'Apple SpeechAnalyzer requires macOS 26.0 or later.' >&2; exit 1");
  auto failed = apple::apple_speech_status_with(failing, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Apple SpeechAnalyzer requires macOS 26.0 or later.");
  // unavailable_reason() takes the whole result, so it explains a failed question as readily as a
  // negative answer.
  EXPECT_EQ(apple::unavailable_reason(failed), "Apple SpeechAnalyzer requires macOS 26.0 or later.");
}

// The status is polled every few seconds and asked before every dictation: the answer is kept until
// the program's file or the models it reads change, and a failure is asked again next time.
TEST(AppleSpeechClient, StatusIsAskedAgainOnlyWhenWhatItDependsOnChanges) {
  const auto models = test_support::test_root() / "speech-models";
  fs::create_directories(models);
  ASSERT_EQ(::setenv("TALLOWMERE_SPEECH_MODEL_DIR", models.c_str(), 1), 0);
  // A destructor resets the variable even when an ASSERT leaves the test early; later tests would
  // otherwise look in this folder.
  struct Unset {
    ~Unset() { ::unsetenv("TALLOWMERE_SPEECH_MODEL_DIR"); }
  } unset;

  // Each real run adds a line to `runs`, so answers served from memory can be told from fresh
  // ones. A file named `fail` beside the program turns its answer into a failure.
  auto fake = make_fake("status-kept", "echo run >> \"$here/runs\"\n"
                                       "if [ -f \"$here/fail\" ]; then echo 'not now' >&2; exit 1; fi\n" +
                                           heredoc(R"({"available":true,"status":"installed","locale":"en-US"})"));
  auto runs = [&] {
    auto text = recorded(fake, "runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  auto ask = [&](const std::optional<std::string>& locale) { return apple::apple_speech_status_with(fake, locale); };

  ASSERT_TRUE(ask(std::nullopt));
  ASSERT_TRUE(ask(std::nullopt));
  // Two questions, one run: the second was answered from memory.
  EXPECT_EQ(runs(), 1);
  ASSERT_TRUE(ask("fr-FR"));  // another locale is another question
  ASSERT_TRUE(ask("fr-FR"));
  // Answers are kept per locale, so fr-FR costs one run of its own.
  EXPECT_EQ(runs(), 2);

  fs::create_directories(models / "fr-fr");  // a model installed
  ASSERT_TRUE(ask(std::nullopt));
  EXPECT_EQ(runs(), 3);
  // Adding an entry changes the modification time of `fr-fr`, not that of the models folder above
  // it, so watching the top folder alone would miss this.
  fs::create_directories(models / "fr-fr" / "fr-fr");  // its acoustic model unpacked
  ASSERT_TRUE(ask(std::nullopt));
  EXPECT_EQ(runs(), 4);
  ASSERT_TRUE(ask(std::nullopt));
  EXPECT_EQ(runs(), 4);

  // The time moves backwards, so the client must look for a different time and not just a later
  // one.
  fs::last_write_time(fake, fs::last_write_time(fake) - std::chrono::hours(1));  // the program replaced
  ASSERT_TRUE(ask(std::nullopt));
  EXPECT_EQ(runs(), 5);

  // Creating this file is not a change that should make the client ask again, so the program's own
  // time is moved as well; otherwise the kept success could be returned.
  std::ofstream(fake.parent_path() / "fail") << "";
  fs::last_write_time(fake, fs::last_write_time(fake) + std::chrono::hours(2));
  EXPECT_FALSE(ask(std::nullopt));
  EXPECT_FALSE(ask(std::nullopt));
  // Both failed questions ran the program, 5 + 2 = 7, because a failure is not kept.
  EXPECT_EQ(runs(), 7);
  fs::remove(fake.parent_path() / "fail");
  ASSERT_TRUE(ask(std::nullopt));
  ASSERT_TRUE(ask(std::nullopt));
  // With the cause gone, one more run succeeds without any change to the program's time, and the
  // question after it uses the kept answer.
  EXPECT_EQ(runs(), 8);
}

TEST(AppleSpeechClient, SupportedLanguagesAreBaseCodesInFirstSeenOrder) {
  // Both separators are cut and case is lowered: en-US and en_GB give a single en, and PT-br gives
  // pt.
  auto fake = make_fake("locales", heredoc(R"(["en-US","en_GB","de-DE","fr","PT-br"])"));
  EXPECT_EQ(apple::supported_languages_with(fake), (std::vector<std::string>{"en", "de", "fr", "pt"}));
  EXPECT_EQ(recorded_args(fake), std::vector<std::string>{"supported-locales"});
  // A non-zero exit discards the list even though the output is valid. This and the two cases
  // below give an empty list, as the function has no error to return.
  EXPECT_TRUE(apple::supported_languages_with(make_fake("locales-failing", heredoc(R"(["en-US"])") + "\nexit 1")).empty());
  EXPECT_TRUE(apple::supported_languages_with(make_fake("locales-object", heredoc(R"({"en":1})"))).empty());
  // An array is not enough; its items must be strings.
  EXPECT_TRUE(apple::supported_languages_with(make_fake("locales-numbers", heredoc("[1]"))).empty());
}

TEST(AppleSpeechClient, FailureTextsFromStandardError) {
  // Empty and blank output both fall back to the general text, so a failure never has an empty
  // message.
  EXPECT_EQ(apple::helper_stderr(""), "Apple SpeechAnalyzer helper failed.");
  EXPECT_EQ(apple::helper_stderr(" \n\t"), "Apple SpeechAnalyzer helper failed.");
  EXPECT_EQ(apple::helper_stderr("  Invalid audio input.\n"), "Invalid audio input.");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, the three bytes ef bf bd, and the text
  // around it is kept.
  EXPECT_EQ(apple::helper_stderr("bad \xff byte\n"), "bad \xef\xbf\xbd byte");
  // Unicode white space (no-break, ideographic, line separator) is trimmed as well.
  EXPECT_EQ(apple::helper_stderr("\xc2\xa0Invalid audio input.\xe2\x80\xa8\n"), "Invalid audio input.");
  // Mixed kinds of white space with nothing between them count as no message at all.
  EXPECT_EQ(apple::helper_stderr("\xe3\x80\x80 \xc2\xa0"), "Apple SpeechAnalyzer helper failed.");
}
