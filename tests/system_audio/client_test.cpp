// The system-audio client against scripted fake programs and against our real one.
#include "audio/system.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "common/companion.hpp"
#include "common/json.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"
#include "support/speech_sample.hpp"
#include "support/test_env.hpp"
#include "support/audio_match.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = audio::system;
using namespace std::chrono_literals;
using audio::contract::CaptureError;

// 0.5 and -0.25 as little-endian floats, for printf.
constexpr const char* kTwoSamples = R"(\000\000\000\077\000\000\200\276)";

// Each call replaces the script of that name, so one name can serve several cases in turn. The
// stream is a temporary that closes at the end of its statement, before anything runs the file;
// mode 0700 is what makes the script executable.
fs::path write_script(const std::string& name, const std::string& body) {
  fs::path path = test_support::test_root() / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A fake `record`: $3 output, $5 stop file, $7 start file; `before` runs first,
// `after` once "stop" was seen (or at once when `wait_for_stop` is false).
fs::path fake_recorder(const std::string& name, const std::string& before, bool wait_for_stop,
                       const std::string& after = "exit 0") {
  // The stop path is told once `before` has run, so a test that waits for it sees
  // everything `before` wrote.
  std::string body = before + "\necho \"$5\" > \"$0.stop-path.new\"; mv \"$0.stop-path.new\" \"$0.stop-path\"\n";
  // The loop goes by the file's content, not its existence: a missing or empty stop file reads as
  // an empty string and the fake keeps waiting. cat's complaint is kept off the stderr that the
  // client reports.
  if (wait_for_stop) body += "while [ \"$(cat \"$5\" 2>/dev/null)\" != stop ]; do sleep 0.02; done\n";
  return write_script(name, body + after);
}

// The stop file the fake was given, once it has done its first part (told once).
fs::path wait_for_stop_path(const fs::path& program) {
  // The script builds the same name from its $0, so the two agree only while the capture runs the
  // program under this very path. The fake renames a finished file into place, so once the marker
  // exists its line is complete.
  const fs::path marker = program.string() + ".stop-path";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::string line;
  {
    std::ifstream in(marker);
    std::getline(in, line);
  }
  fs::remove(marker);  // the next run of the same fake tells again
  // Empty when the marker did not appear within 10 s; nothing fails here, so a caller that depends
  // on the path has to check it.
  return line;
}

// The first health report of a capture whose program is about to end.
std::optional<std::string> await_runtime_error(sys::SystemAudioCapture& capture) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The first answer is returned at once because asking uses it up:
    // HealthLevelAndStartTimeWhileRecording gets the program's own words here and only a general
    // message from its next call.
    if (auto error = capture.runtime_error()) return error;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool has_warn(const test_support::LogCapture& logs, const std::string& text) {
  for (const auto& line : logs.lines()) {
    if (line.level == common::log::Level::Warn && line.target == sys::kLogTarget && line.message == text) return true;
  }
  return false;
}

std::string read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Each row scripts one way a recording can end and gives what stop() must make of it. Whole
// samples in the file win over a bad exit, which then shows up only as a warning. Without a single
// whole sample the stop fails, with the program's trimmed stderr first in the message when there
// is any.
TEST(SystemAudioCapture, StopOutcomes) {
  struct Case {
    std::string name;
    std::string before;
    bool wait_for_stop;
    std::string after;
    std::vector<float> samples;  // empty: the stop fails with `error`
    std::string error;
    std::string warn;
    std::optional<float> level;  // while recording
  };
  // Eight bytes, two whole samples. The level expected of them is 0.5, the largest magnitude; a
  // root mean square would be about 0.40.
  const std::string two = std::string("printf '") + kTwoSamples + "' >> \"$3\"";
  // Counted in 4-byte samples, two-bytes holds none, so it fails like an empty file although its
  // level reads 0.0; ten-bytes holds two and 2 spare bytes, which are cut off with a warning. Rows
  // without a level skip that check.
  std::vector<Case> cases = {
      {"polite", two, true, "exit 0", {0.5f, -0.25f}, "", "", 0.5f},
      {"salvage", two, true, "echo '  device lost ' >&2; exit 1", {0.5f, -0.25f}, "",
       "system audio helper ended abnormally (device lost); salvaged partial recording"},
      {"empty-failure", "", true, "echo 'no monitor' >&2; exit 1", {},
       "capture failed: no monitor (system audio recording produced no samples)", ""},
      {"early-exit", two, false, "exit 0", {0.5f, -0.25f}, "", ""},
      {"two-bytes", R"(printf '\000\000' >> "$3")", true, "exit 0", {},
       "capture failed: system audio recording produced no samples", "", 0.0f},
      {"ten-bytes", two + R"(; printf '\000\000' >> "$3")", true, "exit 0", {0.5f, -0.25f}, "",
       "system audio recording has a torn trailing sample; truncating", 0.5f},
      {"loud", R"(printf '\000\000\000\100' >> "$3")", true, "exit 0", {1.0f}, "", "", 1.0f},  // 2.0 is clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    auto program = fake_recorder("fake-" + c.name, c.before, c.wait_for_stop, c.after);
    sys::SystemAudioCapture capture(program);
    const fs::path output = test_support::test_root() / (c.name + ".f32");
    ASSERT_TRUE(capture.start_to(output));
    // This has to come before the level check: the marker appears only after `before` has run, so
    // by then the samples are in the file.
    fs::path stop_path = wait_for_stop_path(program);
    EXPECT_TRUE(stop_path.filename().string().starts_with("tallowmere-system-audio-stop-"));
    if (c.level) {
      EXPECT_EQ(capture.current_level(), *c.level);
    }

    auto audio = capture.stop();
    if (c.samples.empty()) {
      ASSERT_FALSE(audio);
      EXPECT_EQ(audio.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(audio) << audio.error().to_string();
      EXPECT_EQ(audio->samples, c.samples);
      // Two samples at 16 kHz last 0.125 ms, which comes out as 0 whole milliseconds.
      EXPECT_EQ(audio->duration_ms, 0u);
    }
    if (!c.warn.empty()) {
      EXPECT_TRUE(has_warn(logs, c.warn));
    }
    // Everything the recording used is gone, and the capture is idle again.
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(fs::path(output).replace_extension("start")));
    EXPECT_FALSE(fs::exists(stop_path));
    EXPECT_FALSE(capture.is_recording());
    EXPECT_EQ(capture.stop().error(), CaptureError::not_active());
  }
}

TEST(SystemAudioCapture, ProgramIgnoringTheStopFileIsKilledAfterTheBudget) {
  test_support::LogCapture logs;
  std::string before = std::string("printf '") + kTwoSamples + "' >> \"$3\"";
  // `exec` puts sleep in the shell's place, so killing the program leaves no child behind that
  // would hold its pipes open for 30 s.
  auto program = fake_recorder("fake-stubborn", before, false, "exec sleep 30");
  sys::SystemAudioCapture capture(program);
  ASSERT_TRUE(capture.start_to(test_support::test_root() / "stubborn.f32"));
  wait_for_stop_path(program);
  auto began = std::chrono::steady_clock::now();
  auto audio = capture.stop();
  auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(audio) << audio.error().to_string();
  EXPECT_EQ(audio->samples.size(), 2u);
  // The budget for a short recording is 29, which at 100 ms a poll is 2.9 s; a shorter wait would
  // mean the program was not given its full time.
  EXPECT_GE(waited, 2900ms);
  EXPECT_TRUE(has_warn(logs,
                       "system audio helper ended abnormally (system audio helper did not stop in time); salvaged "
                       "partial recording"));
}

TEST(SystemAudioCapture, StopBudgetGrowsWithTheRecordingsLength) {
  using std::chrono::minutes;
  struct Case {
    std::optional<std::chrono::steady_clock::duration> elapsed;
    std::uint32_t budget;
  };
  // The budgets fit 29 plus 10 for each full ten minutes, up to 12 steps: 25 minutes is 2 steps,
  // 29 + 20 = 49, and 600 minutes stops at 29 + 120 = 149. An unknown length counts like a new
  // recording, and 9:59 shows that a begun step adds nothing.
  for (const auto& c : std::vector<Case>{{std::nullopt, 29},
                                         {minutes(0), 29},
                                         {minutes(9) + std::chrono::seconds(59), 29},
                                         {minutes(10), 39},
                                         {minutes(25), 49},  // 50 polls, 5 s
                                         {minutes(120), 149},
                                         {minutes(600), 149}}) {
    EXPECT_EQ(sys::stop_poll_budget(c.elapsed), c.budget);
  }
}

TEST(SystemAudioCapture, HealthLevelAndStartTimeWhileRecording) {
  std::string before = std::string("printf '") + kTwoSamples + "' >> \"$3\"; printf '%s' \"$START_TEXT\" > \"$7\"";
  auto program = fake_recorder("fake-health", before, false, "echo '  it broke  ' >&2; exit 3");

  struct StartCase {
    std::string text;
    std::optional<std::int64_t> millis;
  };
  // Seconds since the epoch become milliseconds: 1700000000.5 gives 1700000000500. Blanks around
  // the number are accepted, but an exponent, a word or an empty file leaves the start time
  // unknown.
  for (const auto& c : std::vector<StartCase>{{"1700000000.5\n", 1700000000500},
                                              {" 1700000001 ", 1700000001000},
                                              {"soon", std::nullopt},
                                              {"1e9", std::nullopt},
                                              {"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    ::setenv("START_TEXT", c.text.c_str(), 1);
    sys::SystemAudioCapture capture(program);
    EXPECT_EQ(capture.current_level(), std::nullopt);  // nothing recorded yet
    ASSERT_TRUE(capture.start_to(test_support::test_root() / "health.f32"));
    EXPECT_EQ(capture.start_to(test_support::test_root() / "other.f32").error().to_string(),
              "capture failed: system audio capture is already active");
    // The marker comes after both writes, so the start text and the samples can be read from here
    // on. The fake may already have exited, and the start time and level must be answered all the
    // same.
    wait_for_stop_path(program);
    auto start = capture.actual_start_time();
    if (c.millis) {
      ASSERT_TRUE(start);
      EXPECT_EQ(common::time::unix_millis(*start), *c.millis);
    } else {
      EXPECT_FALSE(start);
    }
    EXPECT_EQ(capture.current_level(), 0.5f);
    EXPECT_EQ(await_runtime_error(capture), "it broke");
    EXPECT_EQ(capture.runtime_error(), "System audio helper failed.");  // the pipe was taken
    // A reported error does not end the capture: stop() is still needed, and it returns what was
    // written before the failure.
    auto audio = capture.stop();
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->samples.size(), 2u);
  }
  ::unsetenv("START_TEXT");
}

TEST(SystemAudioCapture, ProgramEndingByItselfIsReportedAndSalvaged) {
  // The half second keeps the program alive for the check that no error is reported yet. It then
  // exits with 0, which still counts as an error because nobody asked it to stop.
  std::string before = std::string("printf '") + kTwoSamples + "' >> \"$3\"; sleep 0.5";
  sys::SystemAudioCapture capture(fake_recorder("fake-quitter", before, false));
  ASSERT_TRUE(capture.start_to(test_support::test_root() / "quitter.f32"));
  EXPECT_EQ(capture.runtime_error(), std::nullopt);  // still running
  EXPECT_EQ(await_runtime_error(capture), "system audio helper exited before stop");
  auto audio = capture.stop();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples.size(), 2u);
}

// The window is 0.2 s, 3,200 samples at 16 kHz or 12,800 bytes. The file holds exactly two
// windows, so reaching back one sample too far would lift the level from 0.25 to about 0.75.
TEST(SystemAudioCapture, LevelLooksAtTheLastFifthOfASecond) {
  // 3,200 loud samples then 3,200 quieter ones: only the quieter ones are in the window.
  std::string before =
      R"(head -c 12800 /dev/zero | tr '\000' '\077' >> "$3"; )"  // 0x3f3f3f3f, about 0.75
      R"(i=0; while [ $i -lt 3200 ]; do printf '\000\000\200\076'; i=$((i+1)); done >> "$3")";  // 0.25
  sys::SystemAudioCapture capture(fake_recorder("fake-level", before, true));
  ASSERT_TRUE(capture.start_to(test_support::test_root() / "level.f32"));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // Both halves make 2 * 12,800 = 25,600 bytes. With the error code passed in, a file that is
    // not there yet keeps the loop going instead of throwing.
    if (fs::file_size(test_support::test_root() / "level.f32", ec) == 25600) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(capture.current_level(), 0.25f);
  ASSERT_TRUE(capture.stop());
}

TEST(SystemAudioCapture, StartFailures) {
  sys::SystemAudioCapture missing(test_support::test_root() / "no-such-program");
  auto started = missing.start_to(test_support::test_root() / "missing.f32");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().detail.starts_with("failed to start system audio helper: ")) << started.error().detail;
  EXPECT_FALSE(fs::exists(test_support::test_root() / "missing.f32"));
  EXPECT_FALSE(missing.is_recording());

  // An output name someone pointed elsewhere is refused, and the target untouched.
  const fs::path victim = test_support::test_root() / "victim.txt";
  std::ofstream(victim) << "keep";
  const fs::path planted = test_support::test_root() / "planted.f32";
  // start_to gets a path that is already a link. Following it would write the recording into
  // victim.txt, which is why the target's text is read back afterwards.
  fs::create_symlink(victim, planted);
  sys::SystemAudioCapture capture(fake_recorder("fake-unused", "", false));
  auto refused = capture.start_to(planted);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail.starts_with("failed to start system audio helper: "));
  EXPECT_EQ(read_first_line(victim), "keep");
}

TEST(SystemAudioCapture, StopAndStartFilesAreOwnerOnlyFilesOfOurs) {
  auto program = fake_recorder("fake-modes", "", true);
  sys::SystemAudioCapture capture(program);
  const fs::path output = test_support::test_root() / "modes.f32";
  ASSERT_TRUE(capture.start_to(output));
  // The files are looked at while the recording runs, since stop() removes them. The fake writes
  // nothing into them, so their modes are not its doing.
  fs::path stop_path = wait_for_stop_path(program);
  for (const fs::path& path : {stop_path, fs::path(output).replace_extension("start"), output}) {
    SCOPED_TRACE(path.string());
    struct stat info {};
    // lstat looks at the entry itself; stat would follow a link and report the mode of its target.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  ASSERT_FALSE(capture.stop());  // nothing was recorded
}

TEST(SystemAudioQueries, StatusAnswers) {
  struct Case {
    std::string script;
    std::string expected;  // the page form, or the error text
    bool ok;
  };
  // Success rows are compared in their written-out form: a missing reason becomes null and unknown
  // keys are dropped. Failure rows give the trimmed stderr, a fixed text when stderr is empty, and
  // U+FFFD (EF BF BD) in place of the byte 0xFF, which is not valid UTF-8.
  for (const auto& c : std::vector<Case>{
           {R"(echo '{"available":true,"status":"available"}')", R"({"available":true,"status":"available","reason":null})", true},
           {R"(echo '{"available":false,"status":"unavailable","reason":null,"extra":1}')",
            R"({"available":false,"status":"unavailable","reason":null})", true},
           {R"(echo '{"available":false,"status":"unavailable","reason":"no server"}')",
            R"({"available":false,"status":"unavailable","reason":"no server"})", true},
           {R"(echo '  boom  ' >&2; exit 2)", "boom", false},
           {"exit 1", "System audio helper failed.", false},
           {R"(printf '\377oops\n' >&2; exit 1)", "\xEF\xBF\xBDoops", false},
       }) {
    SCOPED_TRACE(c.script);
    auto status = sys::system_audio_status(write_script("fake-status", c.script));
    if (c.ok) {
      ASSERT_TRUE(status) << status.error();
      common::json::Json json;
      to_json(json, *status);
      EXPECT_EQ(common::json::dump_compact(json), c.expected);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.expected);
    }
  }
  // Exit status 0 is not enough: output that is not JSON, or JSON without `available`, is an error
  // too. Only the prefix of the message is compared, not the detail after it.
  auto invalid = sys::system_audio_status(write_script("fake-status", "echo 'not json'"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("invalid system audio helper response: ")) << invalid.error();
  auto missing_key = sys::system_audio_status(write_script("fake-status", R"(echo '{"status":"x"}')"));
  ASSERT_FALSE(missing_key);
  EXPECT_TRUE(missing_key.error().starts_with("invalid system audio helper response: ")) << missing_key.error();

  auto unrunnable = sys::system_audio_status(test_support::test_root() / "no-such-program");
  ASSERT_FALSE(unrunnable);
  EXPECT_TRUE(unrunnable.error().starts_with("failed to run system audio helper: ")) << unrunnable.error();
}

TEST(SystemAudioQueries, ProbeAndFixedLengthRecordingClampTheirSeconds) {
  const fs::path args = test_support::test_root() / "probe-args";
  auto probe_program = write_script(
      "fake-probe", "echo \"$*\" > '" + args.string() + "'; echo '{\"bufferCount\":3,\"firstPresentationSeconds\":1.5}'");
  // The seconds are held within 1 to 30: 0 is raised to 1, 45 lowered to 30, and 7 passes
  // unchanged.
  for (auto [given, passed] : {std::pair<std::uint64_t, std::string>{0, "1"}, {45, "30"}, {7, "7"}}) {
    auto stats = sys::probe_system_audio_capture(probe_program, given);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(read_first_line(args), "probe --seconds " + passed);
    common::json::Json json;
    to_json(json, *stats);
    EXPECT_EQ(common::json::dump_compact(json),
              R"({"bufferCount":3,"firstPresentationSeconds":1.5,"lastPresentationSeconds":null,"observedDurationSeconds":null})");
  }

  // $3 is the output, $5 the seconds.
  auto recorder = write_script("fake-fixed", "echo \"$3\" > '" + args.string() + "'; [ \"$5\" = 30 ] || exit 9; printf '" +
                                                 kTwoSamples + "' >> \"$3\"");
  // 45 must reach the program as 30; with any other value the fake exits with 9 before writing a
  // sample, and the recording fails.
  auto audio = sys::record_system_audio_for_duration(recorder, 45);
  ASSERT_TRUE(audio) << audio.error().to_string();
  EXPECT_EQ(audio->samples, (std::vector<float>{0.5f, -0.25f}));
  // The caller does not choose the temporary file, so the fake notes its $3 for the test to check
  // the name and that the file is gone.
  fs::path used = read_first_line(args);
  EXPECT_TRUE(used.filename().string().starts_with("tallowmere-system-audio-"));
  EXPECT_EQ(used.extension(), ".f32");
  EXPECT_FALSE(fs::exists(used));

  auto failing = write_script("fake-fixed-fail", "echo \"$3\" > '" + args.string() + "'; printf '" + kTwoSamples +
                                                     "' >> \"$3\"; echo 'no monitor' >&2; exit 1");
  // Here a failing exit discards the two samples the fake wrote, unlike
  // SystemAudioCapture::stop(), which salvages them.
  auto failed = sys::record_system_audio_for_duration(failing, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "capture failed: no monitor");
  EXPECT_FALSE(fs::exists(read_first_line(args)));
}

TEST(SystemAudioFiles, ReadingRawSampleFiles) {
  const fs::path path = test_support::test_root() / "read.f32";
  std::vector<float> values = {0.25f, 3.0f, -7.0f, std::nanf("")};
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), 16);
  auto audio = sys::read_f32_audio_file(path);
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->samples.size(), 4u);
  EXPECT_EQ(audio->samples[0], 0.25f);
  // Samples are clamped to -1..1, but NaN comes through as NaN. It equals nothing, itself
  // included, hence isnan and the sample-by-sample checks.
  EXPECT_EQ(audio->samples[1], 1.0f);
  EXPECT_EQ(audio->samples[2], -1.0f);
  EXPECT_TRUE(std::isnan(audio->samples[3]));

  auto missing = sys::read_f32_audio_file(test_support::test_root() / "absent.f32");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().detail.starts_with("failed to read audio file: "));
}

TEST(SystemAudioFiles, CleanupRemovesOnlyStaleFilesOfOurs) {
  const fs::path folder = test_support::test_root() / "cleanup";
  fs::create_directories(folder);
  // One `now` sets the ages and is passed to the cleanup, so the time the test takes cannot move a
  // file across the age limit.
  const auto now = common::time::now();
  auto make = [&](const std::string& name, std::chrono::minutes age) {
    fs::path path = folder / name;
    std::ofstream(path) << "x";
    auto when = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    timespec times[2] = {{when / 1'000'000'000, when % 1'000'000'000}, {when / 1'000'000'000, when % 1'000'000'000}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return path;
  };
  auto old_stop = make("tallowmere-live-subtitles-stop-1", std::chrono::minutes(11));
  // 9 and 11 minutes lie on either side of the limit, so of the two stop files only the older
  // goes. The 11-minute file with another prefix shows that age alone is not enough.
  auto young_stop = make("tallowmere-live-subtitles-stop-2", std::chrono::minutes(9));
  auto old_recording = make("tallowmere-system-audio-3.f32", std::chrono::minutes(11));
  auto other = make("tallowmere-apple-speech-4.f32", std::chrono::minutes(11));
  // A stale link is removed as a link; the young file it points to stays.
  auto target = make("target", std::chrono::minutes(0));
  // The link is new, so it is given an age of 20 minutes below. AT_SYMLINK_NOFOLLOW puts that age
  // on the link, where following it would age `target` instead.
  fs::create_symlink(target, folder / "tallowmere-system-audio-stop-5");
  auto when = std::chrono::duration_cast<std::chrono::nanoseconds>((now - std::chrono::minutes(20)).time_since_epoch()).count();
  timespec times[2] = {{when / 1'000'000'000, 0}, {when / 1'000'000'000, 0}};
  ::utimensat(AT_FDCWD, (folder / "tallowmere-system-audio-stop-5").c_str(), times, AT_SYMLINK_NOFOLLOW);

  sys::cleanup_stale_temp_files(folder, now);
  EXPECT_FALSE(fs::exists(old_stop));
  EXPECT_TRUE(fs::exists(young_stop));
  EXPECT_FALSE(fs::exists(old_recording));
  EXPECT_TRUE(fs::exists(other));
  // fs::exists on the path would follow the link and answer for `target`; symlink_status asks
  // about the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "tallowmere-system-audio-stop-5")));
  EXPECT_TRUE(fs::exists(target));

  sys::cleanup_stale_temp_files(folder / "absent", now);  // silently nothing
}

// Files are added from the last choice to the first without removing any, so each new one has to
// win over those already there: the suffixed name in the extra folder, then the suffixed name
// beside the executable, then the plain name there.
TEST(SystemAudioLookup, FindsTheProgramInOrder) {
  const fs::path exe_dir = test_support::test_root() / "lookup-bin", dev_dir = test_support::test_root() / "lookup-dev";
  fs::create_directories(exe_dir);
  fs::create_directories(dev_dir);
  const std::array<fs::path, 1> extra{dev_dir};
  EXPECT_EQ(common::companion::locate_in(common::companion::kSystemAudioProgram, exe_dir, extra).error(), "System audio helper is not bundled.");
  std::ofstream(dev_dir / "tallowmere-system-audio-aarch64-apple-darwin");
  EXPECT_EQ(common::companion::locate_in(common::companion::kSystemAudioProgram, exe_dir, extra).value(), dev_dir / "tallowmere-system-audio-aarch64-apple-darwin");
  std::ofstream(exe_dir / "tallowmere-system-audio-aarch64-apple-darwin");
  EXPECT_EQ(common::companion::locate_in(common::companion::kSystemAudioProgram, exe_dir, extra).value(), exe_dir / "tallowmere-system-audio-aarch64-apple-darwin");
  std::ofstream(exe_dir / "tallowmere-system-audio");
  EXPECT_EQ(common::companion::locate_in(common::companion::kSystemAudioProgram, exe_dir, extra).value(), exe_dir / "tallowmere-system-audio");

  // The tests run next to the real program.
  EXPECT_EQ(sys::helper_path().value(), test_support::bin_dir() / "tallowmere-system-audio");
}

// ---------------------------------------------------------------------------
// Against our real program on a private sound server.

class SystemAudioClientWithServer : public test_support::PulseServerSuite {};

TEST_F(SystemAudioClientWithServer, RecordsThePlayedSpeech) {
  sys::SystemAudioCapture capture;
  ASSERT_TRUE(capture.start());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Playing starts only after the program has reported its start time; speech played before it
  // records would be missing from the result.
  while (!capture.actual_start_time() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto started_at = capture.actual_start_time();
  ASSERT_TRUE(started_at);
  EXPECT_LT(std::chrono::abs(common::time::now() - *started_at), 2s);
  auto played = server().play_raw_s16(test_support::kGoForwardRaw);
  ASSERT_TRUE(played) << played.error();
  // The pause is longer than the level's 0.2 s window, so the level is taken from what follows the
  // end of playback.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(capture.runtime_error(), std::nullopt);
  auto level = capture.current_level();
  ASSERT_TRUE(level);
  EXPECT_LT(*level, 0.05f);  // the last 0.2 s are the quiet tail

  auto audio = capture.stop();
  ASSERT_TRUE(audio) << audio.error().to_string();
  const auto matches = test_support::match_pieces(audio->samples, test_support::read_s16(test_support::kGoForwardRaw));
  EXPECT_GE(matches.share(), 0.75) << matches.found << " of " << matches.voiced << " pieces";
}

TEST_F(SystemAudioClientWithServer, QueriesAndFixedLengthRecording) {
  auto status = sys::system_audio_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->available);
  EXPECT_EQ(status->status, "available");

  // A busy machine may starve a fresh null sink's monitor for a whole second: probe again
  // until one probe observes buffers.
  auto stats = sys::probe_system_audio_capture(1);
  // At most ten probes of 1 s each. A probe that fails ends the loop at once and is reported
  // below; only a successful probe without buffers is repeated.
  for (int attempt = 1; attempt < 10 && stats && stats->buffer_count == 0; ++attempt) {
    stats = sys::probe_system_audio_capture(1);
  }
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_GT(stats->buffer_count, 0u);

  auto audio = sys::record_system_audio_for_duration(1);
  ASSERT_TRUE(audio) << audio.error().to_string();
  // One second at 16 kHz is exactly 16,000 samples: a fixed-length recording may be neither short
  // nor long.
  EXPECT_EQ(audio->samples.size(), 16000u);
  EXPECT_EQ(audio->duration_ms, 1000u);
}

}  // namespace
