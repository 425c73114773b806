// The system-audio program against a private PulseAudio server.
#include <atomic>
#include <chrono>
#include <expected>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "support/proc_stat.hpp"
#include "support/pulse_server.hpp"
#include "support/speech_sample.hpp"
#include "support/test_env.hpp"
#include "audio/raw_samples.hpp"
#include "support/audio_match.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::process::Child;
using test_support::kGoForwardRaw;

// Each test runs the built program as a child process and judges it by its exit status, its output
// and the files it writes. The tests on the SystemAudioProgram fixture have a private sound
// server; the plain tests need no sound, as they ask for a translation status or run live with
// both sources off. Long-running commands are ended by creating the file named with --stop-file.
// The live tests use two threads: a player feeds speech to the server while the test thread drains
// the child's output, and an atomic flag tells the player when enough has come out.
fs::path program() { return test_support::bin_dir() / "tallowmere-system-audio"; }

// Wall-clock time, because it is compared with the Unix time the recorder writes to its start
// file. Deadlines use steady_clock instead, which clock adjustments cannot move.
double unix_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using test_support::write_text;

// The JSON values of the complete lines in `text`.
std::vector<common::json::Json> json_lines(const std::string& text) {
  std::vector<common::json::Json> values;
  // Output arrives in arbitrary chunks, so a last line without its newline is cut off: "a\nb"
  // gives "a\n". With no newline at all, rfind gives npos, npos + 1 wraps to 0 and nothing is
  // parsed.
  std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
  for (std::string line; std::getline(lines, line);) {
    auto value = common::json::parse(line);
    // Lines that are not JSON are dropped silently, so a test that must reject stray output has to
    // parse the lines itself.
    if (value) values.push_back(std::move(*value));
  }
  return values;
}

// A folder for APERTIUM_DATADIR whose modes/ holds `modes` (name -> mode text).
fs::path apertium_data(const std::string& name, const std::vector<std::pair<std::string, std::string>>& modes) {
  // The folder is not emptied first, so each caller needs its own name or it would also see
  // another caller's modes.
  const fs::path dir = test_support::test_root() / name;
  fs::create_directories(dir / "modes");
  // The mode eng-spa, for instance, becomes modes/eng-spa.mode.
  for (const auto& [mode, text] : modes) write_text(dir / "modes" / (mode + ".mode"), text);
  return dir;
}

// A stand-in translator program: answers every NUL-ended text with "held <text> by
// <its process id>", but only once the file `release` exists.
fs::path held_translator(const fs::path& release) {
  const fs::path script = test_support::test_root() / "held-translator";
  // The doubled backslash reaches bash as \0, so printf ends each answer with a NUL byte. $$ is
  // the id of the bash process itself and stays the same for all answers of one run, which lets a
  // test tell whether the translator was started more than once.
  write_text(script, "#!/bin/bash\nwhile IFS= read -r -d '' text; do\n"
                     "  while [ ! -e '" + release.string() + "' ]; do sleep 0.02; done\n"
                     "  printf 'held %s by %s\\0' \"$text\" $$\ndone\n");
  // The mode file names the script as the program to run, so it needs the execute permission that
  // a newly written text file lacks.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

class SystemAudioProgram : public test_support::PulseServerSuite {};

TEST_F(SystemAudioProgram, RecordUntilStopHoldsThePlayedSpeechAndItsStartTime) {
  const fs::path dir = test_support::test_root() / "record-stop";
  fs::create_directories(dir);
  const fs::path output = dir / "system.f32", stop = dir / "stop", start = dir / "system.start";

  // Taken before the spawn, so it is a lower bound for the start time the recorder reports.
  double spawned_at = unix_seconds_now();
  auto child = Child::spawn({program().string(), "record", "--output", output.string(), "--stop-file", stop.string(),
                             "--start-file", start.string()});
  ASSERT_TRUE(child);
  // A fresh null sink feeds its monitor only after a moment: play once samples flow.
  std::optional<double> first_seen;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!first_seen && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // On failure, as when the file does not exist yet, file_size returns the largest value of its
    // type, which is also above 0. The check of ec keeps that from counting as samples.
    if (fs::file_size(output, ec) > 0 && !ec) {
      first_seen = unix_seconds_now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(first_seen) << "no samples arrived";
  auto played = server().play_raw_s16(kGoForwardRaw);
  ASSERT_TRUE(played) << played.error();
  // Gives the tail of the speech time to pass through the monitor into the file before the
  // recorder is told to stop.
  std::this_thread::sleep_for(300ms);
  write_text(stop, "stop");
  auto status = child->wait_for(3s);
  ASSERT_TRUE(status) << "the program did not end after the stop file";
  EXPECT_TRUE(status->success()) << status->describe();

  // An unreadable file becomes an empty recording, so the failure shows up in the comparison below
  // instead of an exception here.
  auto recording = audio::raw_samples::read_file(output).value_or(std::vector<float>{});
  auto reference = test_support::read_s16(kGoForwardRaw);
  const auto matches = test_support::match_pieces(recording, reference);
  // Up to a quarter of the voiced pieces may go unmatched, which leaves room for a clipped
  // beginning.
  EXPECT_GE(matches.share(), 0.75) << matches.found << " of " << matches.voiced << " pieces";

  std::ifstream in(start);
  double started_at = 0.0;
  ASSERT_TRUE(in >> started_at);
  // The first sample was heard before it reached the file, and not long before.
  EXPECT_GE(started_at, spawned_at - 0.01);
  EXPECT_LE(started_at, *first_seen + 0.01);
  // With samples first seen at 100.00, the start must lie between 99.90 and 100.01. The polling
  // above sleeps 5 ms between looks, so first_seen itself is slightly late.
  EXPECT_GE(started_at, *first_seen - 0.1);
}

TEST_F(SystemAudioProgram, RecordForSecondsGivesExactlyThatLength) {
  const fs::path output = test_support::test_root() / "two-seconds.f32";
  // There is no stop file here: run returns only once the program has ended by itself after the
  // requested time.
  auto result = common::process::run({program().string(), "record", "--output", output.string(), "--seconds", "2"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status.success()) << result->stderr_text;
  // Two seconds of 16000 samples, each a 4-byte float, make exactly 128000 bytes; one sample more
  // or less fails.
  EXPECT_EQ(fs::file_size(output), 2u * 16000u * 4u);
}

TEST_F(SystemAudioProgram, StatusAndProbeAnswer) {
  auto status = common::process::run({program().string(), "status"});
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->status.success());
  auto answer = common::json::parse(status->stdout_text);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["available"], true);
  EXPECT_EQ((*answer)["status"], "available");

  // A fresh null sink starts feeding its monitor late, and a busy machine may starve the sound
  // server for a whole second, so a probe may observe less than its second, or nothing: probe
  // again until one observes buffers.
  std::expected<common::json::Json, std::string> stats;
  // Only an empty observation is tried again. A probe that fails or prints something other than
  // JSON ends the test at once, whichever attempt it is.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto probe = common::process::run({program().string(), "probe", "--seconds", "1"});
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->status.success()) << probe->stderr_text;
    stats = common::json::parse(probe->stdout_text);
    ASSERT_TRUE(stats) << stats.error();
    if ((*stats)["bufferCount"].get<std::uint64_t>() > 0u) break;
  }
  // After the loop, stats holds the last probe: the first one with buffers, or the tenth one
  // without.
  ASSERT_GT((*stats)["bufferCount"].get<std::uint64_t>(), 0u);
  EXPECT_GT((*stats)["observedDurationSeconds"].get<double>(), 0.0);
  // The probe was asked for one second; a tenth more is allowed for its last buffer and for
  // timing.
  EXPECT_LE((*stats)["observedDurationSeconds"].get<double>(), 1.1);
  // Equal times are accepted, as when a single buffer was observed.
  EXPECT_LE((*stats)["firstPresentationSeconds"].get<double>(), (*stats)["lastPresentationSeconds"].get<double>());
}

TEST_F(SystemAudioProgram, WithoutAServerStatusIsUnavailableAndRecordFailsWithOneLine) {
  common::process::RunOptions options;
  // Points the client at a socket path where no server listens, overriding the fixture's server
  // for the runs that are given these options.
  options.extra_env = {"PULSE_SERVER=unix:" + (test_support::test_root() / "no-server").string()};
  auto status = common::process::run({program().string(), "status"}, options);
  ASSERT_TRUE(status);
  // Being unavailable is an answer, not an error: status still exits with success and says so in
  // its JSON, whereas record below has to fail.
  EXPECT_TRUE(status->status.success());
  auto answer = common::json::parse(status->stdout_text);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["available"], false);
  EXPECT_EQ((*answer)["status"], "unavailable");
  EXPECT_FALSE((*answer)["reason"].get<std::string>().empty());

  const fs::path output = test_support::test_root() / "no-server.f32";
  auto record = common::process::run({program().string(), "record", "--output", output.string(), "--seconds", "1"},
                                     options);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->status.success());
  EXPECT_TRUE(record->stdout_text.empty());
  ASSERT_FALSE(record->stderr_text.empty());
  // Exactly one newline: the error is a single finished line, with no library messages or usage
  // text around it.
  EXPECT_EQ(std::count(record->stderr_text.begin(), record->stderr_text.end(), '\n'), 1) << record->stderr_text;
}

TEST_F(SystemAudioProgram, RejectsBadArguments) {
  // The first entry spells out its type so that the braces are deduced as a list of argument
  // vectors. The cases cover seconds out of range or not a number, options left out, an unknown
  // command and no command at all. The vector is taken by value because the program path is put in
  // front of it.
  for (std::vector<std::string> args : {std::vector<std::string>{"record", "--output", "x", "--seconds", "0"},
                                        {"record", "--output", "x", "--seconds", "31"},
                                        {"probe", "--seconds", "abc"},
                                        {"record", "--seconds", "2"},
                                        {"live"},
                                        {"translation-status"},
                                        {"no-such-command"},
                                        {}}) {
    args.insert(args.begin(), program().string());
    auto result = common::process::run(args);
    ASSERT_TRUE(result);
    // The size printed on failure includes the program path, so the case without arguments shows
    // as 1.
    EXPECT_FALSE(result->status.success()) << args.size();
    EXPECT_EQ(std::count(result->stderr_text.begin(), result->stderr_text.end(), '\n'), 1) << result->stderr_text;
  }
}

// A recording whose owner dies stops by itself and keeps what it wrote.
TEST_F(SystemAudioProgram, RecordingEndsWithTheProgramThatStartedIt) {
  const fs::path dir = test_support::test_root() / "orphan";
  fs::create_directories(dir);
  const fs::path output = dir / "system.f32", pid_file = dir / "pid";
  // sh -c takes the arguments after the script as $0, $1 and so on: the program, output, stop
  // file, start file and pid file. The shell starts the recorder in the background, notes its
  // process id, waits up to 100 times 0.05 s, about five seconds, for the first samples, and
  // exits. That exit is the owner's death; the stop file is never written.
  std::string script = "\"$0\" record --output \"$1\" --stop-file \"$2\" --start-file \"$3\" & echo $! > \"$4\"; "
      "for i in $(seq 100); do [ -s \"$1\" ] && break; sleep 0.05; done";
  auto owner = common::process::run({"sh", "-c", script, program().string(), output.string(),
                                     (dir / "stop").string(), (dir / "start").string(), pid_file.string()});
  ASSERT_TRUE(owner);
  int pid = 0;
  ASSERT_TRUE(std::ifstream(pid_file) >> pid);
  // The recorder is the shell's child, not the test's, so it cannot be waited for and is looked up
  // by process id instead.
  auto gone = [pid] { return !test_support::process_running(pid); };
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone()) << "the recording outlived its owner";
  // Keeps a failed run from leaving a recorder behind.
  if (!gone()) ::kill(pid, SIGKILL);
  EXPECT_GT(fs::file_size(output), 0u);
}

TEST_F(SystemAudioProgram, LiveCaptionsThePlayedSpeech) {
  const fs::path stop = test_support::test_root() / "live-stop";
  // With the microphone off, the system sound is the only source, which the check of "source" at
  // the end relies on.
  auto child = Child::spawn({program().string(), "live", "--stop-file", stop.string(), "--no-mic"});
  ASSERT_TRUE(child);
  // Speech played before the program has its record stream open would not be heard, so the player
  // must not start earlier.
  ASSERT_TRUE(server().wait_for_record_streams(1, 60s));

  // Whether the complete lines so far hold a final segment with "forward".
  auto heard_forward = [](const std::string& text) {
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
      auto value = common::json::parse(line);
      // Partial captions may still change, so only final ones count. The is_string check comes
      // before get, which would throw on another type.
      if (value && (*value)["isFinal"] == true && (*value)["text"].is_string() &&
          (*value)["text"].get<std::string>().find("forward") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // The null sink feeds a new monitor stream late, so the first playing may be cut:
  // the speech is played again until its caption is out (a few times at most), then
  // the program is stopped.
  std::atomic<bool> heard{false};
  // The player also guarantees an end: if five playings bring no caption, it writes the stop file
  // itself, so the program can finish and the drain below returns before its deadline.
  std::thread player([&] {
    for (int i = 0; i < 5 && !heard; ++i) EXPECT_TRUE(server().play_raw_s16(kGoForwardRaw));
    if (!heard) write_text(stop, "stop");
  });
  std::string out, err;
  auto drained = child->drain(
      [&](std::string_view chunk) {
        out.append(chunk);
        // The whole text is searched again on each chunk, since a caption line may be split
        // between two of them. Once heard is set the search is skipped and the stop file is not
        // written again.
        if (!heard && heard_forward(out)) {
          heard = true;
          write_text(stop, "stop");
        }
      },
      [&](std::string_view chunk) { err.append(chunk); }, std::chrono::steady_clock::now() + 120s);
  // Joined before any ASSERT can leave the test, because destroying a thread that is still
  // joinable ends the whole process.
  player.join();
  EXPECT_FALSE(drained.timed_out);
  EXPECT_TRUE(drained.status.success()) << err;
  EXPECT_EQ(err, "");  // the recogniser's own logging goes nowhere
  EXPECT_TRUE(heard) << out;

  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto value = common::json::parse(line);
    // Unlike the search above, this takes every line as it is, including an unfinished last one,
    // so anything that is not JSON fails.
    ASSERT_TRUE(value) << line;
    EXPECT_EQ((*value)["type"], "segment");
    EXPECT_EQ((*value)["source"], "system");
    EXPECT_TRUE((*value)["id"].is_number_unsigned());
  }
}

TEST_F(SystemAudioProgram, TranslationIsUnsupported) {
  auto status = common::process::run({program().string(), "translation-status", "--target", "de", "--source", "en"});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->status.success());
  // Compared as text rather than as parsed JSON, so the order of the keys and the final newline
  // are part of what is checked.
  EXPECT_EQ(status->stdout_text, "{\"status\":\"unsupported\",\"source\":\"en\",\"target\":\"de\"}\n");

  const fs::path stop = test_support::test_root() / "live-translate-stop";
  auto child = Child::spawn(
      {program().string(), "live", "--stop-file", stop.string(), "--translate-to", "de", "--no-mic", "--no-system"});
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(300ms);
  write_text(stop, "stop\n");
  std::string out;
  auto drained = child->drain([&](std::string_view chunk) { out.append(chunk); }, nullptr,
                              std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(drained.status.success());
  EXPECT_EQ(out, "{\"type\":\"status\",\"translationStatus\":\"unsupported\"}\n");
}

TEST(SystemAudioTranslation, StatusComesFromTheInstalledModesAndDebiansPairs) {
  const fs::path own = apertium_data("status-modes", {{"cat-eng", "cat\n"}});
  struct Case {
    std::vector<std::string> args;
    std::optional<fs::path> data;  // APERTIUM_DATADIR; none: Debian's folder
    std::string answer;
  };
  // Without --source the source is English. A region is ignored in the search but kept in the
  // answer, as with es-MX, and the two-letter ca finds the mode cat-eng. The first two cases need
  // the default folder to hold both directions of English and Spanish. The package names do not
  // follow one pattern: apertium-eng-spa but apertium-fr-es.
  const Case cases[] = {
      {{"--target", "es"}, std::nullopt, R"({"status":"installed","source":"en","target":"es"})"},
      {{"--target", "en", "--source", "es-MX"}, std::nullopt, R"({"status":"installed","source":"es-MX","target":"en"})"},
      {{"--target", "en", "--source", "ca"}, own, R"({"status":"installed","source":"ca","target":"en"})"},
      // English to Spanish left out of this folder: its package would bring it.
      {{"--target", "es"}, own,
       R"({"status":"needsDownload","source":"en","target":"es","package":"apertium-eng-spa"})"},
      {{"--target", "es", "--source", "fr"}, own,
       R"({"status":"needsDownload","source":"fr","target":"es","package":"apertium-fr-es"})"},
      {{"--target", "ja"}, own, R"({"status":"unsupported","source":"en","target":"ja"})"},
      {{"--target", "es", "--source", "../modes/x"}, own, R"({"status":"unsupported","source":"../modes/x","target":"es"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{program().string(), "translation-status"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    common::process::RunOptions options;
    if (c.data) options.extra_env = {"APERTIUM_DATADIR=" + c.data->string()};
    auto result = common::process::run(argv, options);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->status.success()) << result->stderr_text;
    // Every case lists --target first, so args[1] is the target language.
    EXPECT_EQ(result->stdout_text, c.answer + "\n") << c.args.front() << " " << c.args[1];
  }
}

TEST(SystemAudioTranslation, LiveTellsAPairItCannotTranslateAndCaptionsAnyway) {
  struct Case {
    const char* name;
    fs::path data;
    std::string out;
    std::string err;
  };
  // A pair that is not installed is told on standard output as a status line. A mode that exists
  // but cannot be started is told on standard error, and then no status line is printed.
  const Case cases[] = {
      {"not installed", apertium_data("live-none", {}), "{\"type\":\"status\",\"translationStatus\":\"needsDownload\"}\n", ""},
      {"a mode that needs a shell", apertium_data("live-shell", {{"eng-spa", "lt-proc x.bin > /tmp/out\n"}}), "",
       "Could not start the translator eng-spa: the mode needs a shell for '>'.\n"},
      {"a program that is missing", apertium_data("live-missing", {{"eng-spa", "'/nonexistent/lt-proc' x.bin\n"}}), "",
       "Could not start the translator eng-spa: could not start /nonexistent/lt-proc: No such file or directory.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stop = test_support::test_root() / (std::string("stop-") + c.data.filename().string());
    common::process::SpawnOptions options;
    options.extra_env = {"APERTIUM_DATADIR=" + c.data.string()};
    auto child = Child::spawn({program().string(), "live", "--stop-file", stop.string(), "--translate-to", "es",
                               "--no-mic", "--no-system"},
                              options);
    ASSERT_TRUE(child);
    // Stopping at once is fine: the message about the translator has to come out even when the run
    // is this short.
    write_text(stop, "stop");
    std::string out, err;
    auto drained = child->drain([&](std::string_view chunk) { out.append(chunk); },
                                [&](std::string_view chunk) { err.append(chunk); }, std::chrono::steady_clock::now() + 10s);
    // A translator that cannot be used does not make the live command fail.
    EXPECT_TRUE(drained.status.success());
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(SystemAudioProgram, LiveFinalCaptionsAreFollowedByTheirSpanishTranslation) {
  const fs::path stop = test_support::test_root() / "live-spanish-stop";
  auto child = Child::spawn({program().string(), "live", "--stop-file", stop.string(), "--no-mic", "--translate-to", "es"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(server().wait_for_record_streams(1, 60s));

  // Done once a final caption with "forward" has its translation.
  auto translated_forward = [](const std::string& text) {
    // Holds the latest final caption with "forward". For caption 3 only a translation with id 3
    // that comes after it counts; a translation of an earlier caption does not.
    std::optional<common::json::Json> caption;
    for (const auto& value : json_lines(text)) {
      if (value["type"] == "segment" && value["isFinal"] == true &&
          value["text"].get<std::string>().find("forward") != std::string::npos) {
        caption = value;
      }
      if (caption && value["type"] == "translation" && value["id"] == (*caption)["id"]) return true;
    }
    return false;
  };
  std::atomic<bool> done{false};
  std::thread player([&] {
    // Five playings at most, then up to 100 times 100 ms, ten seconds, for the translation before
    // the player gives up and stops the program.
    for (int i = 0; i < 5 && !done; ++i) EXPECT_TRUE(server().play_raw_s16(kGoForwardRaw));
    // The last translation may still be on its way.
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) write_text(stop, "stop");
  });
  std::string out, err;
  auto drained = child->drain(
      [&](std::string_view chunk) {
        out.append(chunk);
        if (!done && translated_forward(out)) {
          done = true;
          write_text(stop, "stop");
        }
      },
      [&](std::string_view chunk) { err.append(chunk); }, std::chrono::steady_clock::now() + 120s);
  player.join();
  EXPECT_FALSE(drained.timed_out);
  EXPECT_TRUE(drained.status.success()) << err;
  EXPECT_EQ(err, "");
  ASSERT_TRUE(done) << out;

  // Every translation follows its own final caption; the one of "go forward ..." is
  // what the engine's own command line makes of the caption.
  std::map<std::pair<std::string, std::uint64_t>, std::string> finals;
  std::size_t translations = 0;
  for (const auto& value : json_lines(out)) {
    // A status line would mean that the pair could not be translated. It has to be ruled out
    // before source and id are read.
    ASSERT_NE(value["type"], "status") << common::json::dump_compact(value);
    auto key = std::pair{value["source"].get<std::string>(), value["id"].get<std::uint64_t>()};
    if (value["type"] == "segment") {
      if (value["isFinal"] == true) finals[key] = value["text"].get<std::string>();
      continue;
    }
    ASSERT_EQ(value["type"], "translation");
    ASSERT_TRUE(finals.contains(key)) << "a translation before its final caption: " << common::json::dump_compact(value);
    ++translations;
    const std::string& caption = finals[key];
    // Other captions may be misheard scraps; only their order is checked, not their wording.
    if (caption.find("forward") == std::string::npos) continue;
    common::process::RunOptions options;
    options.stdin_data = caption;
    auto reference = common::process::run({"apertium", "-u", "eng-spa"}, options);
    ASSERT_TRUE(reference && reference->status.success());
    // Cuts the spaces and newlines at the end: "adelante \n" becomes "adelante". If nothing else
    // is left, npos + 1 wraps to 0 and the result is empty.
    std::string expected = reference->stdout_text.substr(0, reference->stdout_text.find_last_not_of(" \n") + 1);
    EXPECT_EQ(value["text"], expected) << caption;
    // Matching the reference would not be enough if both had passed the English through; a piece
    // of a Spanish word shows that it was translated.
    EXPECT_NE(value["text"].get<std::string>().find("frente"), std::string::npos) << value["text"];
  }
  EXPECT_GE(translations, 1u);
}

TEST_F(SystemAudioProgram, CaptionsGoOutWhileTheirTranslationsAreHeld) {
  const fs::path release = test_support::test_root() / "release-translations";
  // The folder's eng-spa mode is the held script alone, quoted so that a space in its path does
  // not split it.
  const fs::path data = apertium_data("held", {{"eng-spa", "'" + held_translator(release).string() + "'\n"}});
  const fs::path stop = test_support::test_root() / "live-held-stop";
  common::process::SpawnOptions options;
  options.extra_env = {"APERTIUM_DATADIR=" + data.string()};
  auto child = Child::spawn({program().string(), "live", "--stop-file", stop.string(), "--no-mic", "--translate-to", "es"},
                            options);
  ASSERT_TRUE(child);
  ASSERT_TRUE(server().wait_for_record_streams(1, 60s));

  auto count = [](const std::string& text, const char* type) {
    std::size_t n = 0;
    for (const auto& value : json_lines(text)) {
      // Partial captions are left out of the count of segments; lines of other types are counted
      // as they come.
      if (value["type"] == type && (std::string(type) != "segment" || value["isFinal"] == true)) ++n;
    }
    return n;
  };
  // Two final captions come out while the translator holds the first one's
  // translation; then it is let go, and both translations follow.
  std::atomic<bool> released{false}, done{false};
  std::thread player([&] {
    for (int i = 0; i < 8 && !released; ++i) EXPECT_TRUE(server().play_raw_s16(kGoForwardRaw));
    // Reached once the translator is released or the playings are used up; it then allows about
    // ten seconds for the translations.
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) write_text(stop, "stop");
  });
  std::string out, err;
  std::size_t translations_before_release = 0;
  auto drained = child->drain(
      [&](std::string_view chunk) {
        out.append(chunk);
        if (!released && count(out, "segment") >= 2) {
          // Counted before the release file is written. Any translation found here must have been
          // printed while the translator was still held, so the count has to be 0.
          translations_before_release = count(out, "translation");
          released = true;
          write_text(release, "");
        }
        if (!done && count(out, "translation") >= 2) {
          done = true;
          write_text(stop, "stop");
        }
      },
      [&](std::string_view chunk) { err.append(chunk); }, std::chrono::steady_clock::now() + 120s);
  player.join();
  EXPECT_TRUE(drained.status.success()) << err;
  EXPECT_EQ(err, "");
  ASSERT_TRUE(done) << out;
  EXPECT_EQ(translations_before_release, 0u);

  // Translations come in the order of their captions, each after it, all from one
  // translator program.
  std::vector<std::pair<std::uint64_t, std::string>> finals;
  std::vector<std::uint64_t> translated_ids;
  std::set<std::string> translators;
  for (const auto& value : json_lines(out)) {
    if (value["type"] == "segment" && value["isFinal"] == true) {
      finals.emplace_back(value["id"].get<std::uint64_t>(), value["text"].get<std::string>());
    }
    if (value["type"] != "translation") continue;
    EXPECT_EQ(value["source"], "system");
    auto id = value["id"].get<std::uint64_t>();
    // Translations are matched to final captions by position: after one translation, the next
    // belongs to finals[1]. The strict comparison makes sure that this caption has already been
    // printed and that the index is valid.
    ASSERT_LT(translated_ids.size(), finals.size());
    const auto& [final_id, caption] = finals[translated_ids.size()];
    EXPECT_EQ(id, final_id);
    translated_ids.push_back(id);
    const std::string text = value["text"].get<std::string>();
    if (caption.empty()) {
      EXPECT_EQ(text, "");  // nothing to ask the translator
      continue;
    }
    EXPECT_TRUE(text.starts_with("held " + caption + " by ")) << text;
    // The process id is what follows the last space: "held go forward by 4242" gives "4242". The
    // set keeps each id once, so a size of 1 means that one process answered them all.
    translators.insert(text.substr(text.rfind(' ') + 1));
  }
  EXPECT_GE(translated_ids.size(), 2u);
  EXPECT_EQ(translators.size(), 1u);
}

}  // namespace
