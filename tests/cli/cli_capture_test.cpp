// Headless capture from the terminal on a private sound server: the recorder records
// the server's default source as the microphone and the null sink's monitor as the
// system audio, coordinated with `capture start` and `capture stop` through files.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

#include <fmt/format.h>

#include "capture.hpp"
#include "cli_support.hpp"
#include "common/time.hpp"
#include "history/history_store.hpp"
#include "recovery/recovery_store.hpp"
#include "support/pulse_server.hpp"
#include "support/unwritable.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli_test::parse_printed;
using cli_test::run_cli;

fs::path folder() { return cli::capture::capture_dir(); }

bool idle() {
  return !fs::exists(folder() / "capture.json") && !fs::exists(folder() / "stop") &&
         !fs::exists(folder() / "result.json");
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void write_state(std::uint64_t pid) {
  write_file(folder() / "capture.json", fmt::format("{{\"pid\": {}, \"startedAt\": \"2025-01-02T03:04:05Z\"}}", pid));
}

// The id of a process that has ended and been reaped.
int dead_pid() {
  auto child = common::process::Child::spawn({"true"});
  EXPECT_TRUE(child);
  int pid = child->pid();
  child->wait();
  return pid;
}

// The running recorders (`tallowmere-cli capture run`) of this test's own
// configuration folder, by their command lines and environments.
std::size_t recorder_processes() {
  const std::string wanted = cli_test::cli_program().string() + std::string("\0capture\0run\0", 13);
  const std::string ours = std::string("XDG_CONFIG_HOME=") + std::getenv("XDG_CONFIG_HOME");
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto line = common::files::read_all(entry.path() / "cmdline");
    if (!line || *line != wanted) continue;
    auto environment = common::files::read_all(entry.path() / "environ").value_or("");
    if (environment.find(std::string("\0", 1) + ours + std::string("\0", 1)) != std::string::npos ||
        environment.starts_with(ours + std::string("\0", 1))) {
      ++count;
    }
  }
  return count;
}

// The record streams of clients connected to the server.
std::size_t record_streams(const test_support::PulseServer& server) { return server.record_streams().value_or(0); }

// The bytes the system-audio program has recorded so far (it records into the
// recovery store's folder of the capture).
std::uintmax_t system_recording_bytes() {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(recovery::recovery_root(), ec)) {
    std::error_code size_error;
    const auto size = fs::file_size(entry.path() / recovery::kSystemFile, size_error);
    if (!size_error) total += size;
  }
  return total;
}

// Waits (a generous minute at most) until the system-audio recording holds `bytes`.
bool wait_for_system_bytes(std::uintmax_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (system_recording_bytes() < bytes) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The recorder outlives `capture start`; this process adopts it, so that a killed
// or finished recorder is reaped here (the container's first process may never reap it).
class CliCapture : public test_support::PulseServerSuite {
 protected:
  void SetUp() override {
    PulseServerSuite::SetUp();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // Runs `capture start --json`; the recorder's id.
  int start_recorder() {
    auto out = run_cli({"capture", "start", "--json"});
    EXPECT_EQ(out.status.code, 0) << out.stderr_text;
    EXPECT_EQ(out.stderr_text, "");
    auto state = parse_printed(out.stdout_text);
    EXPECT_EQ(cli_test::lines(out.stdout_text), 4u) << out.stdout_text;
    EXPECT_TRUE(state["startedAt"].is_string());
    return state["pid"].is_number() ? state["pid"].get<int>() : -1;
  }

  // The null sink feeds new monitor streams late: short silences are played until
  // the system-audio recording shows that its monitor stream is fed.
  void feed_monitors() {
    const fs::path silence = test_support::test_root() / "silence.raw";
    write_file(silence, std::string(3200, '\0'));  // 100 ms
    for (int i = 0; i < 100 && system_recording_bytes() == 0; ++i) ASSERT_TRUE(server().play_raw_s16(silence));
    ASSERT_GT(system_recording_bytes(), 0u) << "the system-audio monitor was never fed";
  }

  static void reap(int pid) {
    if (pid <= 0) return;
    int raw = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &raw, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  }
};

TEST_F(CliCapture, SpeechOnBothSourcesBecomesOneCaptureSession) {
  const int pid = start_recorder();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(fs::exists(folder() / "capture.json"));
  EXPECT_TRUE(run_cli({"status"}).stdout_text.starts_with(fmt::format("recording: active (pid {}, started ", pid)));

  auto again = run_cli({"capture", "start"});
  EXPECT_EQ(again.status.code, 1);
  EXPECT_EQ(again.stderr_text, fmt::format("error: capture recording is already active (pid {})\n", pid));
  EXPECT_EQ(cli::capture::read_state(folder())->pid, static_cast<std::uint32_t>(pid));

  // The microphone and the system-audio program each hold a record stream.
  ASSERT_TRUE(server().wait_for_record_streams(2, 30s));
  feed_monitors();
  const std::uintmax_t before = system_recording_bytes();
  auto played = server().play_raw_s16(test_support::kGoForwardRaw);
  ASSERT_TRUE(played) << played.error();
  // The monitors hand over the speech's tail after the player ends.
  ASSERT_TRUE(wait_for_system_bytes(before + fs::file_size(test_support::kGoForwardRaw) * 2 - 16000 / 10 * 4));

  auto stopped = run_cli({"capture", "stop", "--json"});
  EXPECT_EQ(stopped.status.code, 0) << stopped.stderr_text << common::files::read_all(folder() / "runner.log").value_or("");
  EXPECT_EQ(stopped.stderr_text, "");
  auto detail = parse_printed(stopped.stdout_text);
  EXPECT_EQ(detail["session"]["mode"], "capture");
  EXPECT_TRUE(detail["session"]["sourcePath"].is_null());
  EXPECT_GE(detail["session"]["durationMs"].get<int>(), 2786);
  bool you = false, others = false;
  for (const auto& segment : detail["segments"]) {
    if (segment["speakerLabel"] == "You" && segment["source"] == "mic") you = true;
    if (segment["speakerLabel"] == "Others" && segment["source"] == "system") others = true;
  }
  EXPECT_TRUE(you && others) << stopped.stdout_text;
  EXPECT_NE(stopped.stdout_text.find("forward"), std::string::npos) << stopped.stdout_text;
  reap(pid);

  EXPECT_TRUE(idle());
  // The recorder ran quietly: nothing went wrong in it that only its log would show.
  EXPECT_EQ(common::files::read_all(folder() / "runner.log").value_or("missing"), "");
  auto listed = parse_printed(run_cli({"history", "--json"}).stdout_text);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], detail["session"]["id"]);

  auto second_stop = run_cli({"capture", "stop"});
  EXPECT_EQ(second_stop.status.code, 1);
  EXPECT_EQ(second_stop.stderr_text, "error: capture recording is not active\n");
}

// A library that cannot be written (its database file made immutable, as `chattr +i`
// does) fails the stop with a text that says so and where the recording is kept; the
// app can recover it then.
TEST_F(CliCapture, ARecordingThatCannotBeStoredIsKeptForRecovery) {
  ASSERT_TRUE(history::HistoryStore::open());
  auto immutable = test_support::ImmutableFile::make(history::database_path());
  if (!immutable) GTEST_SKIP() << "no immutable files here: " << immutable.error();
  const int pid = start_recorder();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(server().wait_for_record_streams(2, 30s));
  feed_monitors();
  ASSERT_TRUE(server().play_raw_s16(test_support::kGoForwardRaw));

  auto stopped = run_cli({"capture", "stop"});
  reap(pid);
  EXPECT_EQ(stopped.status.code, 1);
  auto listed = recovery::list_recoverable();
  ASSERT_EQ(listed.size(), 1u) << stopped.stderr_text;
  EXPECT_EQ(stopped.stderr_text,
            fmt::format("error: failed to save session: the session database is read-only: {} (attempt to write a "
                        "readonly database: Operation not permitted); the recording is kept for recovery in the "
                        "app: {}\n",
                        history::database_path().string(), recovery::session_dir(listed[0].id)->string()));
  EXPECT_TRUE(idle());
}

TEST_F(CliCapture, StaleStateIsCleanedAndANewRecorderStarts) {
  const std::string log = (folder() / "runner.log").string();

  // A process id beyond the signed range, then one that has ended: no recorder.
  for (std::uint64_t pid : {std::uint64_t{4294967295}, static_cast<std::uint64_t>(dead_pid())}) {
    SCOPED_TRACE(pid);
    write_state(pid);
    auto status = run_cli({"status"});
    EXPECT_TRUE(status.stdout_text.starts_with("recording: idle\n")) << status.stdout_text;
    EXPECT_EQ(status.stderr_text, "");
    EXPECT_TRUE(fs::exists(folder() / "capture.json"));  // status changes nothing

    auto stop = run_cli({"capture", "stop"});
    EXPECT_EQ(stop.status.code, 1);
    EXPECT_EQ(stop.stderr_text,
              fmt::format("error: recorder process (pid {}) is gone; stale state removed. See {}\n", pid, log));
    EXPECT_TRUE(idle());
  }

  // Left over from a recorder that died: neither its stop request nor its result
  // may reach the new one.
  const int dead = dead_pid();
  write_state(static_cast<std::uint64_t>(dead));
  write_file(folder() / "stop", "");
  write_file(folder() / "result.json", R"({"ok": false, "sessionId": null, "error": "old failure"})");
  const int pid = start_recorder();
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, dead);
  EXPECT_FALSE(fs::exists(folder() / "stop"));
  EXPECT_FALSE(fs::exists(folder() / "result.json"));

  // A second of sound, so that both monitors deliver samples however late they start.
  ASSERT_TRUE(server().wait_for_record_streams(2, 30s));
  feed_monitors();
  const std::uintmax_t before = system_recording_bytes();
  const fs::path clip = test_support::test_root() / "clip.raw";
  write_file(clip, common::files::read_all(test_support::kGoForwardRaw).value_or("").substr(0, 32000));
  auto played = server().play_raw_s16(clip);
  ASSERT_TRUE(played) << played.error();
  ASSERT_TRUE(wait_for_system_bytes(before + 16000 * 4 - 16000 / 10 * 4));
  auto stopped = run_cli({"capture", "stop"});
  EXPECT_EQ(stopped.status.code, 0) << stopped.stderr_text;
  EXPECT_TRUE(stopped.stdout_text.starts_with("Tallowmere Capture")) << stopped.stdout_text;
  ASSERT_TRUE(stopped.stderr_text.starts_with("saved session: session-")) << stopped.stderr_text;
  EXPECT_EQ(cli_test::lines(stopped.stderr_text), 1u);
  reap(pid);
  EXPECT_TRUE(idle());
}

TEST_F(CliCapture, StartsAtOnceLeaveExactlyOneRecorder) {
  const std::size_t sessions_before = parse_printed(run_cli({"history", "--json"}).stdout_text).size();
  std::vector<std::future<common::process::Output>> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(std::async(std::launch::async, [] { return run_cli({"capture", "start", "--json"}); }));
  }
  std::vector<common::process::Output> outputs;
  for (auto& start : starts) outputs.push_back(start.get());

  auto state = cli::capture::read_state(folder());
  ASSERT_TRUE(state);
  std::size_t started = 0;
  for (const auto& out : outputs) {
    if (out.status.code == 0) {
      ++started;
      EXPECT_EQ(parse_printed(out.stdout_text)["pid"], state->pid);
    } else {
      EXPECT_EQ(out.status.code, 1);
      EXPECT_EQ(out.stderr_text, fmt::format("error: capture recording is already active (pid {})\n", state->pid));
    }
  }
  EXPECT_EQ(started, 1u);
  // The refused starts spawned nothing: one recorder, one microphone and one
  // system-audio stream.
  EXPECT_EQ(recorder_processes(), 1u);
  ASSERT_TRUE(server().wait_for_record_streams(2, 30s));
  EXPECT_EQ(record_streams(server()), 2u);

  std::this_thread::sleep_for(1s);  // the null sink feeds new monitor streams late
  ASSERT_TRUE(server().play_raw_s16(test_support::kGoForwardRaw));
  auto stopped = run_cli({"capture", "stop", "--json"});
  EXPECT_EQ(stopped.status.code, 0) << stopped.stderr_text;
  reap(static_cast<int>(state->pid));
  EXPECT_TRUE(idle());
  EXPECT_EQ(parse_printed(run_cli({"history", "--json"}).stdout_text).size(), sessions_before + 1);
  // A stored capture leaves nothing to recover.
  EXPECT_TRUE(recovery::list_recoverable().empty());
}

// A live recorder's folder is its own: the app's listing neither offers nor deletes
// it, and it cannot be taken or discarded. A killed recorder keeps both sources in the
// crash-recovery store, each missing at most the last second of what was heard, and
// `capture stop` says where. (The test server's sink is silent, delivering nothing,
// until something plays.)
TEST_F(CliCapture, KilledRecorderLeavesARecoverableRecording) {
  for (int number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(number);
    const int pid = start_recorder();
    ASSERT_GT(pid, 0);
    auto state = cli::capture::read_state(folder());
    ASSERT_TRUE(state);
    const auto live = recovery::session_dir(
        recovery::session_id(*common::time::parse_rfc3339(state->started_at)));
    ASSERT_TRUE(live);
    const std::string id = live->filename().string();
    auto left_alone = [&] {
      EXPECT_TRUE(recovery::list_recoverable().empty());
      EXPECT_EQ(recovery::take(id).error(), "recording is still in progress");
      EXPECT_EQ(recovery::discard(id).error(), "recording is still in progress");
      EXPECT_TRUE(fs::exists(*live / recovery::kMetaFile));
    };
    left_alone();  // within its first second
    ASSERT_TRUE(server().wait_for_record_streams(2, 30s));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(server().play_raw_s16(test_support::kGoForwardRaw));
    ASSERT_TRUE(wait_for_system_bytes(4));
    left_alone();
    ASSERT_EQ(::kill(pid, number), 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    // The system-audio program notices that its owner is gone and ends.
    auto began = std::chrono::steady_clock::now();
    while (record_streams(server()) > 0 && std::chrono::steady_clock::now() - began < 30s) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(record_streams(server()), 0u);

    auto listed = recovery::list_recoverable();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].has_system_audio);
    auto directory = recovery::session_dir(listed[0].id);
    ASSERT_TRUE(directory);
    auto meta = recovery::read_meta(*directory);
    ASSERT_TRUE(meta && meta->system_started_at);
    const auto played_ms = fs::file_size(test_support::kGoForwardRaw) / 2 / 16;
    EXPECT_GE(listed[0].duration_ms + 1000, played_ms);
    EXPECT_GE(fs::file_size(*directory / recovery::kSystemFile) / 4 / 16 + 1000, played_ms);
    // Nothing of the recording stays in the temporary folder.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".f32")) << entry.path();
    }

    auto stop = run_cli({"capture", "stop"});
    EXPECT_EQ(stop.status.code, 1);
    EXPECT_EQ(stop.stdout_text, "");
    EXPECT_EQ(stop.stderr_text,
              fmt::format("error: recorder process (pid {}) is gone; stale state removed. Its recording is kept for "
                          "recovery in the app: {}. See {}\n",
                          pid, directory->string(), (folder() / "runner.log").string()));
    EXPECT_TRUE(idle());
    auto taken = recovery::take(listed[0].id);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(taken->system);
    ASSERT_TRUE(taken->folder.remove());
  }
}

// A microphone that hears nothing (its source suspended, as a muted or held device)
// does not lose what the system played: stopped, the recorder stores it as the other
// side's session and `capture stop` says the microphone is missing; killed, it leaves
// the system audio for the app to recover.
TEST_F(CliCapture, ASilentMicrophoneKeepsTheSystemAudio) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    test_support::MicrophoneRestorer microphone(server());
    ASSERT_TRUE(microphone.suspend());
    const int pid = start_recorder();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(server().wait_for_record_streams(2, 30s));
    feed_monitors();
    const std::uintmax_t before = system_recording_bytes();
    ASSERT_TRUE(server().play_raw_s16(test_support::kGoForwardRaw));
    ASSERT_TRUE(wait_for_system_bytes(before + fs::file_size(test_support::kGoForwardRaw) * 2 - 16000 / 10 * 4));

    if (!killed) {
      auto stopped = run_cli({"capture", "stop"});
      reap(pid);
      EXPECT_EQ(stopped.status.code, 0) << stopped.stderr_text;
      EXPECT_TRUE(stopped.stderr_text.starts_with(
          "note: the microphone recorded nothing (no audio was captured); the session holds the system audio "
          "alone\nsaved session: session-"))
          << stopped.stderr_text;
      EXPECT_NE(stopped.stdout_text.find("[Others]: "), std::string::npos) << stopped.stdout_text;
      EXPECT_EQ(stopped.stdout_text.find("[You]"), std::string::npos) << stopped.stdout_text;
      EXPECT_NE(stopped.stdout_text.find("forward"), std::string::npos) << stopped.stdout_text;
      EXPECT_TRUE(idle());
      EXPECT_TRUE(recovery::list_recoverable().empty()) << "a stored capture leaves nothing to recover";
      continue;
    }

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    reap(pid);
    auto began = std::chrono::steady_clock::now();
    while (record_streams(server()) > 0 && std::chrono::steady_clock::now() - began < 30s) {
      std::this_thread::sleep_for(50ms);
    }
    auto listed = recovery::list_recoverable();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].has_system_audio);
    auto directory = recovery::session_dir(listed[0].id);
    ASSERT_TRUE(directory);
    EXPECT_EQ(fs::file_size(*directory / recovery::kMicFile), 0u);
    auto stop = run_cli({"capture", "stop"});
    EXPECT_EQ(stop.status.code, 1);
    EXPECT_EQ(stop.stderr_text,
              fmt::format("error: recorder process (pid {}) is gone; stale state removed. Its recording is kept for "
                          "recovery in the app: {}. See {}\n",
                          pid, directory->string(), (folder() / "runner.log").string()));
    auto taken = recovery::take(listed[0].id);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_FALSE(taken->mic);
    ASSERT_TRUE(taken->system);
    EXPECT_GE(taken->system->audio.samples.size(), fs::file_size(test_support::kGoForwardRaw) / 2);
    ASSERT_TRUE(taken->folder.remove());
  }
}

// A microphone taken away during the recording (an unplugged headset) ends its track
// there; the system audio goes on, the session holds both, and `capture stop` says
// how much of the microphone there is.
TEST_F(CliCapture, AMicrophoneRemovedMidRecordingKeepsBothTracks) {
  test_support::MicrophoneRestorer microphone(server());
  const int pid = start_recorder();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(server().wait_for_record_streams(2, 30s));
  feed_monitors();
  auto live = recovery::session_dir(
      recovery::session_id(*common::time::parse_rfc3339(cli::capture::read_state(folder())->started_at)));
  ASSERT_TRUE(live);
  auto player = server().start_playing_raw_s16(test_support::kGoForwardRaw);
  ASSERT_TRUE(player) << player.error();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::error_code ec;
  while (fs::file_size(*live / recovery::kMicFile, ec) < 16000 * 4 || ec) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the microphone heard no second of the speech";
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(microphone.remove());
  EXPECT_EQ(player->wait().code, 0);
  const std::uintmax_t before = system_recording_bytes();
  ASSERT_TRUE(server().play_raw_s16(test_support::kGoForwardRaw));
  ASSERT_TRUE(wait_for_system_bytes(before + fs::file_size(test_support::kGoForwardRaw) * 2 - 16000 / 10 * 4));

  auto stopped = run_cli({"capture", "stop"});
  reap(pid);
  EXPECT_EQ(stopped.status.code, 0) << stopped.stderr_text;
  EXPECT_TRUE(stopped.stderr_text.starts_with("note: the microphone went away after recording ")) << stopped.stderr_text;
  EXPECT_NE(stopped.stderr_text.find(" s (microphone stream stopped: The requested device is no longer available.); "
                                     "the session holds what it heard until then\nsaved session: session-"),
            std::string::npos)
      << stopped.stderr_text;
  EXPECT_NE(stopped.stdout_text.find("[You]: "), std::string::npos) << stopped.stdout_text;
  EXPECT_NE(stopped.stdout_text.find("[Others]: "), std::string::npos) << stopped.stdout_text;
  EXPECT_TRUE(idle());
  EXPECT_TRUE(recovery::list_recoverable().empty());
}

TEST(CliCaptureWithoutServer, MicrophoneFailureIsTheStartError) {
  auto out = run_cli({"capture", "start"}, {.extra_env = {"PULSE_SERVER=unix:/nonexistent/native"}});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_TRUE(out.stderr_text.starts_with("error: ")) << out.stderr_text;
  EXPECT_EQ(cli_test::lines(out.stderr_text), 1u) << out.stderr_text;
  EXPECT_TRUE(idle());
  // The recorder's own account stays in its log.
  auto log = common::files::read_all(folder() / "runner.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(out.stderr_text.substr(7, out.stderr_text.size() - 8)), std::string::npos) << *log;
}

}  // namespace
