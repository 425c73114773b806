// The live-subtitle program's client against scripted programs and our real one,
// its command line, the translation-status query and the window's placement.
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "live_subtitles/live_subtitles.hpp"
#include "live_subtitles/subtitle_window.hpp"
#include "support/fake_program.hpp"
#include "support/log_capture.hpp"
#include "support/proc_stat.hpp"
#include "support/pulse_server.hpp"
#include "support/speech_sample.hpp"
#include "support/test_env.hpp"
#include "support/waiting_sink.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using namespace std::chrono_literals;
using test_support::WaitingSink;
using test_support::write_fake_program;


// Blocks until the stop file says "stop" ($3 is its path).
constexpr const char* kWaitForStop = "while [ \"$(cat \"$3\" 2>/dev/null)\" != stop ]; do sleep 0.02; done";

// The program from the same build, found in the folder of built programs. Tests with scripts pass
// their own path to start() instead.
fs::path real_program() { return test_support::bin_dir() / "tallowmere-system-audio"; }

// Payloads of the live-subtitle events only, in the order they arrived.
std::vector<json::Json> subtitles(const WaitingSink& sink) {
  std::vector<json::Json> out;
  for (auto& event : sink.named(live_subtitles::kEventName)) out.push_back(event.payload);
  return out;
}

// Checks for the key before reading it, because a const JSON value must not be indexed by a
// missing key. A payload that is an array, such as [1,2], simply counts as not ended.
bool has_ended(const std::vector<test_support::TimedEvent>& events) {
  return !events.empty() && events.back().payload.contains("type") && events.back().payload["type"] == "ended";
}

// Keeps only warnings logged under the client's own target, so lines from other parts do not
// disturb the counts.
std::vector<std::string> warnings(const test_support::LogCapture& log) {
  std::vector<std::string> out;
  for (auto& line : log.lines()) {
    if (line.level == common::log::Level::Warn && line.target == live_subtitles::kLogTarget) out.push_back(line.message);
  }
  return out;
}

live_subtitles::LiveSubtitleOptions both_sources() { return {}; }

// Translation needs both the switch and a target language; either one alone adds no flag. A source
// that is turned off adds a "--no-" flag, and the language comes before the target.
TEST(LiveSubtitleCommandLine, FlagsFollowTheSettingsAndTheSources) {
  struct Case {
    const char* name;
    bool translation;
    std::optional<std::string> target;
    std::optional<std::string> language;
    bool mic, system;
    std::vector<std::string> tail;  // after "live --stop-file F"
  };
  const Case cases[] = {
      {"translation off with a target", false, "de", std::nullopt, true, true, {}},
      {"translation on without a target", true, std::nullopt, std::nullopt, true, true, {}},
      {"translation on with a target", true, "de", std::nullopt, true, true, {"--translate-to", "de"}},
      {"language and target", true, "fr", "en", true, true, {"--language", "en", "--translate-to", "fr"}},
      {"microphone only", false, std::nullopt, std::nullopt, true, false, {"--no-system"}},
      {"system audio only", false, std::nullopt, std::nullopt, false, true, {"--no-mic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = settings::AppSettings::defaults();
    settings.subtitle_translation_enabled = c.translation;
    settings.subtitle_target_language = c.target;
    settings.language = c.language;
    auto options = live_subtitles::options_from_settings(settings, true, c.mic, c.system);
    EXPECT_TRUE(options.with_capture);
    // These three arguments are the same for every row; only the tail depends on the settings.
    std::vector<std::string> expected{"live", "--stop-file", "/tmp/stop"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(live_subtitles::live_arguments(options, "/tmp/stop"), expected);
  }
}

TEST(LiveSubtitleProgram, EveryJsonLineIsOneEventAndBadLinesAreSkipped) {
  // Five kinds of line in turn: blank ones, text that is not JSON, a string with invalid UTF-8, a
  // proper segment, and an array surrounded by spaces. The last two become events.
  auto program = write_fake_program("fake-live-lines",
                                    "printf '\\n   \\n'\n"
                                    "echo 'not json'\n"
                                    "printf '{\"type\":\"segment\",\"text\":\"\\377\\376\"}\\n'\n"
                                    "echo '{\"type\":\"segment\",\"source\":\"mic\",\"id\":1,\"text\":\"hello\",\"isFinal\":false}'\n"
                                    "echo ' [1, 2] '\n" +
                                        std::string(kWaitForStop));
  test_support::LogCapture log;
  auto sink = std::make_shared<WaitingSink>();
  auto process = live_subtitles::start(sink, both_sources(), program);
  ASSERT_TRUE(process) << process.error();
  // Both good lines come after the bad ones, so two events prove that reading went on past them.
  ASSERT_TRUE(sink->wait_until([](auto& events) { return events.size() == 2; }));
  // Past the bad lines the program still runs and is still read.
  EXPECT_TRUE(test_support::process_running((*process)->pid()));
  // The path is copied first, to check after stop() that the file has been removed.
  const fs::path stop_file = (*process)->stop_file();
  EXPECT_TRUE(fs::exists(stop_file));

  // Makes the stop file say "stop", which ends the script's loop; the "ended" event follows as the
  // third.
  live_subtitles::stop(*process);
  auto events = subtitles(*sink);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["text"], "hello");
  // Any JSON value is passed on, not only objects, and surrounding spaces do not matter.
  EXPECT_EQ(json::dump_compact(events[1]), "[1,2]");
  EXPECT_EQ(json::dump_compact(events[2]), R"({"type":"ended"})");
  auto warned = warnings(log);
  // The blank lines give no warning: only the broken JSON and the invalid UTF-8 are counted.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(warned[0].starts_with("invalid live subtitle event: ")) << warned[0];
  EXPECT_TRUE(warned[0].ends_with(": not json")) << warned[0];
  EXPECT_TRUE(warned[1].starts_with("invalid live subtitle event: invalid UTF-8: ")) << warned[1];
  EXPECT_FALSE(fs::exists(stop_file));
}

TEST(LiveSubtitleProgram, StandardErrorAndExitGiveErrorThenEnded) {
  auto program = write_fake_program("fake-live-fails", "echo '  it broke  ' >&2; exit 1");
  auto sink = std::make_shared<WaitingSink>();
  auto process = live_subtitles::start(sink, both_sources(), program);
  ASSERT_TRUE(process) << process.error();
  // "ended" is the last event, so nothing more is expected once it has come.
  ASSERT_TRUE(sink->wait_until(has_ended));
  auto events = subtitles(*sink);
  ASSERT_EQ(events.size(), 2u);
  // The program's error text becomes the message with the surrounding whitespace removed.
  EXPECT_EQ(json::dump_compact(events[0]), R"({"type":"error","message":"it broke"})");
  EXPECT_EQ(json::dump_compact(events[1]), R"({"type":"ended"})");
  live_subtitles::stop(*process);  // finds it exited at the first check
  // Stopping a program that has already ended must not send a second "ended".
  EXPECT_EQ(subtitles(*sink).size(), 2u);
}

TEST(LiveSubtitleProgram, StandardErrorIsDrainedWhileStandardOutputIsRead) {
  // 200 kB on standard error before the first caption: more than a pipe holds.
  auto program = write_fake_program("fake-live-chatty",
                                    "head -c 200000 /dev/zero | tr '\\0' x >&2\n"
                                    "echo '{\"type\":\"segment\",\"id\":1}'\n" +
                                        std::string(kWaitForStop));
  auto sink = std::make_shared<WaitingSink>();
  auto process = live_subtitles::start(sink, both_sources(), program);
  ASSERT_TRUE(process) << process.error();
  // If standard error were read only after standard output had closed, the program would block on
  // its full pipe and never write this line.
  EXPECT_TRUE(sink->wait_for(live_subtitles::kEventName, [](auto& value) { return value["type"] == "segment"; }))
      << "the caption stalled behind standard error";
  live_subtitles::stop(*process);
  auto events = subtitles(*sink);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["type"], "error");
  // Only 64 KiB, 65536 of the 200000 bytes, are kept in the message. The rest is still read, just
  // not stored.
  EXPECT_EQ(events[1]["message"].get<std::string>(), std::string(64 * 1024, 'x'));
  EXPECT_EQ(events[2]["type"], "ended");
}

TEST(LiveSubtitleProgram, AProgramThatIgnoresTheStopFileIsKilledAfterAboutThreeSeconds) {
  auto program = write_fake_program("fake-live-stubborn",
                                    "echo '{\"type\":\"segment\",\"id\":1}'\n"
                                    "while :; do sleep 0.05; done");
  auto sink = std::make_shared<WaitingSink>();
  auto process = live_subtitles::start(sink, both_sources(), program);
  ASSERT_TRUE(process) << process.error();
  ASSERT_TRUE(sink->wait_for(live_subtitles::kEventName));
  // The process id and the path are read before stop(), so the checks after it do not depend on
  // the stopped process object.
  const int pid = (*process)->pid();
  const fs::path stop_file = (*process)->stop_file();

  auto before = std::chrono::steady_clock::now();
  live_subtitles::stop(*process);
  auto took = std::chrono::steady_clock::now() - before;
  // The lower bound leaves 100 ms of slack under three seconds; the upper one is wide so that a
  // busy machine does not fail the test.
  EXPECT_GE(took, 2900ms) << "killed before its grace ran out";
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(test_support::process_running(pid));
  EXPECT_FALSE(fs::exists(stop_file));
  // A killed program still gives a final "ended", so listeners need no special case for it.
  EXPECT_EQ(json::dump_compact(subtitles(*sink).back()), R"({"type":"ended"})");
}

TEST(LiveSubtitleProgram, AProgramThatCannotStartIsNamed) {
  auto sink = std::make_shared<WaitingSink>();
  auto process = live_subtitles::start(sink, both_sources(), test_support::test_root() / "no-such-program");
  // The failure goes to the caller as the error of start(). No event is sent, not even "ended",
  // because nothing ever ran.
  ASSERT_FALSE(process);
  EXPECT_TRUE(process.error().starts_with("failed to start live subtitle helper: ")) << process.error();
  EXPECT_TRUE(subtitles(*sink).empty());
}

TEST(TranslationStatus, AnswersOfTheProgram) {
  // The real program answers for a pair it cannot translate: "unsupported" is a successful answer,
  // not an error.
  auto real = live_subtitles::translation_status("en", "de", real_program());
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(json::dump_compact(json::Json(*real)), R"({"status":"unsupported","source":"en","target":"de"})");

  struct Case {
    const char* script;
    std::optional<std::string> answer;  // compact JSON on success
    std::string error;
  };
  // An answer may be an object, whose extra keys are dropped, or an array in the order status,
  // source, target. On a failing exit the trimmed standard error is the message, with a fixed text
  // when it is empty. Output that does not parse, or lacks a field, is an invalid response.
  const Case cases[] = {
      {R"(echo '{"status":"installed","source":"en","target":"fr","extra":1}')",
       R"({"status":"installed","source":"en","target":"fr"})", ""},
      {R"(echo '["supported","en","fr"]')", R"({"status":"supported","source":"en","target":"fr"})", ""},
      {"echo '  no model  ' >&2; exit 2", std::nullopt, "no model"},
      {"exit 2", std::nullopt, "Translation status helper failed."},
      {"echo 'nope'", std::nullopt, "invalid translation status response: "},
      {R"(echo '{"status":"x","source":"en"}')", std::nullopt, "invalid translation status response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto status = live_subtitles::translation_status(std::nullopt, "fr", write_fake_program("fake-translation", c.script));
    if (c.answer) {
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(json::dump_compact(json::Json(*status)), *c.answer);
    } else {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().starts_with(c.error)) << status.error();
      // An expected error ending in ": " is only a prefix, because the parser's own words follow
      // it. The others must match in full.
      if (!c.error.ends_with(": ")) {
        EXPECT_EQ(status.error(), c.error);
      }
    }
  }

  // The target goes first, the source only when there is one.
  const fs::path args = test_support::test_root() / "translation-args";
  // The script writes its arguments to a file and then prints a valid answer, so the call succeeds
  // and the file can be read once it returns.
  auto recorder = write_fake_program("fake-translation-args", "echo \"$*\" > '" + args.string() +
                                                                   "'; echo '[\"a\",\"b\",\"c\"]'");
  ASSERT_TRUE(live_subtitles::translation_status(std::nullopt, "de", recorder));
  EXPECT_EQ(common::files::read_all(args).value_or(""), "translation-status --target de\n");
  ASSERT_TRUE(live_subtitles::translation_status("en", "de", recorder));
  EXPECT_EQ(common::files::read_all(args).value_or(""), "translation-status --target de --source en\n");

  auto missing = live_subtitles::translation_status(std::nullopt, "de", test_support::test_root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to run translation status helper: ")) << missing.error();
}

// A package is reported only when the status is "needsDownload" and the package is a string. Each
// other row succeeds with no package rather than failing.
TEST(TranslationStatus, ThePackageOfAPairThatNeedsOne) {
  struct Case {
    const char* script;
    std::optional<std::string> package;
  };
  const Case cases[] = {
      {R"(echo '{"status":"needsDownload","source":"en","target":"es","package":"apertium-eng-spa"}')", "apertium-eng-spa"},
      {R"(echo '{"status":"needsDownload","source":"en","target":"es"}')", std::nullopt},
      {R"(echo '{"status":"needsDownload","source":"en","target":"es","package":7}')", std::nullopt},
      {R"(echo '["needsDownload","en","es"]')", std::nullopt},
      {R"(echo '{"status":"installed","source":"en","target":"es","package":"apertium-eng-spa"}')", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto package = live_subtitles::missing_translation_package(std::nullopt, "es", write_fake_program("fake-package", c.script));
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(*package, c.package);
  }
  // A failing program is an error here, which keeps it apart from "no package needed".
  auto failed = live_subtitles::missing_translation_package(std::nullopt, "es", write_fake_program("fake-package", "exit 3"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Translation status helper failed.");

  // The real program with an empty mode folder: English to Spanish is Debian's apertium-eng-spa.
  const fs::path data = test_support::test_root() / "no-modes";
  // The child programs inherit the variable set below and find no installed language pairs. It is
  // unset before the first assertion, since a failure there would leave the test and keep it set
  // for later ones.
  fs::create_directories(data / "modes");
  ::setenv("APERTIUM_DATADIR", data.c_str(), 1);
  auto real = live_subtitles::missing_translation_package(std::nullopt, "es", real_program());
  auto status = live_subtitles::translation_status(std::nullopt, "es", real_program());
  ::unsetenv("APERTIUM_DATADIR");
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(*real, "apertium-eng-spa");
  ASSERT_TRUE(status) << status.error();
  // The status answer leaves the package out; it is available only through
  // missing_translation_package(). With no source given, the program answers for "en".
  EXPECT_EQ(json::dump_compact(json::Json(*status)), R"({"status":"needsDownload","source":"en","target":"es"})");
}

// The window is 760 x 170 at scale 1 and grows with the monitor's scale, while the margins of 60
// px at the top and 80 px at the bottom stay physical.
TEST(SubtitleWindow, PlacedOnThePointersMonitorAtTheTopOrTheBottom) {
  using platform::shell::Monitor;
  using platform::shell::PhysicalPosition;
  // The second monitor stands to the right and 200 px higher, so its valid y values start below
  // zero.
  const std::vector<Monitor> monitors{{0, 0, 1920, 1080, 1.0}, {1920, -200, 2560, 1440, 2.0}};
  struct Case {
    const char* name;
    std::optional<PhysicalPosition> pointer;
    std::optional<Monitor> primary;
    std::string position;
    std::optional<PhysicalPosition> expected;
  };
  // On the first monitor x = (1920 - 760) / 2 = 580, and y is 60 at the top or 1080 - 170 - 80 =
  // 830 at the bottom. On the second, the top is -200 + 60 = -140. Without a pointer on any
  // monitor the primary one is used, and without that there is no position. Only the exact text
  // "top" selects the top.
  const Case cases[] = {
      {"top of the first monitor", PhysicalPosition{100, 100}, monitors[0], "top", PhysicalPosition{580, 60}},
      {"bottom of the first monitor", PhysicalPosition{100, 100}, monitors[0], "bottom", PhysicalPosition{580, 830}},
      {"any other text is the bottom", PhysicalPosition{100, 100}, monitors[0], "Top", PhysicalPosition{580, 830}},
      // 1520 x 340 physical at scale 2: x = 1920 + (2560 - 1520) / 2, y = -200 + 1440 - 340 - 80.
      {"the pointer's monitor, scaled", PhysicalPosition{2000, 0}, monitors[0], "bottom", PhysicalPosition{2440, 820}},
      {"no pointer: the primary monitor", std::nullopt, monitors[1], "top", PhysicalPosition{2440, -140}},
      {"pointer off every monitor", PhysicalPosition{-50, -50}, monitors[0], "top", PhysicalPosition{580, 60}},
      {"no monitor at all", std::nullopt, std::nullopt, "top", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto placed = live_subtitles::subtitle_window_position(monitors, c.primary, c.pointer, c.position);
    // Must hold before the block below reads c.expected.
    ASSERT_EQ(placed.has_value(), c.expected.has_value());
    if (placed) {
      EXPECT_EQ(placed->x, c.expected->x);
      EXPECT_EQ(placed->y, c.expected->y);
    }
  }
}

// Runs the real program against a PulseAudio server provided by the suite, so no sound hardware is
// involved.
class LiveSubtitleRealProgram : public test_support::PulseServerSuite {};

TEST_F(LiveSubtitleRealProgram, CaptionsTheSampleThroughTheLiveCommand) {
  auto sink = std::make_shared<WaitingSink>();
  auto process = live_subtitles::start(sink, both_sources(), real_program());
  ASSERT_TRUE(process) << process.error();
  // One recording stream for each source, microphone and system. Playing before both are open
  // could lose the start of the sample.
  ASSERT_TRUE(server().wait_for_record_streams(2, 60s));
  // Partial captions may carry the same words, so the final flag is required as well. The defaults
  // keep an event that lacks a field from matching.
  auto final_caption = [](const json::Json& value) {
    return value.value("type", "") == "segment" && value.value("isFinal", false) &&
           value.value("text", "") == "go forward ten meters";
  };
  // A fresh null sink feeds its monitors only after a moment of idleness: play
  // until the caption comes instead of guessing how long that is.
  bool heard = false;
  // At most four plays, each followed by up to 10 s of waiting; the loop ends as soon as the
  // caption is heard.
  for (int attempt = 0; attempt < 4 && !heard; ++attempt) {
    auto played = server().play_raw_s16(test_support::kGoForwardRaw);
    ASSERT_TRUE(played) << played.error();
    heard = sink->wait_for(live_subtitles::kEventName, final_caption, 10s);
  }
  // Stopping comes before the check, so the program is ended in an orderly way and the "ended"
  // event exists even when no caption was heard.
  live_subtitles::stop(*process);
  EXPECT_TRUE(heard);
  auto events = subtitles(*sink);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json::dump_compact(events.back()), R"({"type":"ended"})");
  // Leaves out the last event, "ended", which was checked above. Everything before it must be a
  // caption with a known source, so an error event fails the test.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "segment") << json::dump_compact(events[i]);
    EXPECT_TRUE(events[i]["source"] == "mic" || events[i]["source"] == "system");
  }
}

}  // namespace
