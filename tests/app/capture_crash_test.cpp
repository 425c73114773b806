// The app as a process of its own: while it records, another app on the same library
// neither offers, recovers nor discards its recording; killed with SIGKILL during a
// capture with live subtitles, its programs end with it and the recording is recovered
// at the next start. With TALLOWMERE_CAPTURE_FIGURES=1 it also measures the CPU of a minute of
// such a capture.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/capture_commands.hpp"
#include "app/capture_fixture.hpp"
#include "common/time.hpp"
#include "support/proc_stat.hpp"
#include "support/read_line.hpp"
#include "support/pulse_server.hpp"

namespace {

using namespace capture_test;
namespace cc = app::capture_commands;

fs::path capture_app() { return test_support::bin_dir() / "tallowmere-test-capture-app"; }

class CaptureAppProcess : public PulseCaptureFixture {};

// Reads the app's one line of JSON for the recording folder, then watches that folder's files grow
// to know how far the capture has come. The recovery commands run in the test process, which plays
// the other app while the child lives and the next start once it is dead.
TEST_F(CaptureAppProcess, AKilledAppLeavesNoProgramAndARecoverableRecording) {
  auto child = common::process::Child::spawn(
      {capture_app().string(), (test_support::test_root() / "killed-app.db").string(), "0"});
  ASSERT_TRUE(child) << child.error().message;
  auto line = json::parse(test_support::read_line(child->stdout_fd()));
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ((*line)["start"]["systemAudioActive"], true) << json::dump_compact(*line);
  // The folder's last path component doubles as the recording's id, in the commands below and in
  // the recovery list.
  const fs::path folder = (*line)["recoveryDir"].get<std::string>();
  const auto mic_started = common::time::parse_rfc3339((*line)["micStartedAt"].get<std::string>());
  ASSERT_TRUE(mic_started);

  // Another app on the same library, within the recording's first second and later.
  const std::string id = folder.filename().string();
  // Runs twice, so it must leave the recording as it found it. A command that wrongly succeeds
  // yields "recovered" or "discarded", which makes the comparison fail with a readable message
  // instead of reading an error that isn't there.
  auto refused_while_recording = [&] {
    EXPECT_EQ(json::dump_compact(*cc::get_recoverable_captures(context())), "[]");
    auto recovered = cc::recover_capture(context(), {id});
    EXPECT_EQ(recovered ? "recovered" : recovered.error(), "recording is still in progress");
    auto discarded = cc::discard_recoverable_capture(context(), {id});
    EXPECT_EQ(discarded ? "discarded" : discarded.error(), "recording is still in progress");
    EXPECT_TRUE(fs::exists(folder / "meta.json"));
  };
  refused_while_recording();

  // Four bytes are one 32-bit float sample, so this returns once the microphone has delivered
  // anything at all.
  ASSERT_TRUE(wait_for_size(folder / "mic.f32", 4));
  // Taken before the wait for the system track, since time spent there is time the microphone was
  // already recording.
  const auto first_sample = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_size(folder / "system.f32", 4));
  auto played = server().play_raw_s16(test_support::kGoForwardRaw);
  ASSERT_TRUE(played) << played.error();
  // Three seconds of sound: 3 * 16000 samples * 4 bytes = 192000 bytes.
  ASSERT_TRUE(wait_for_size(folder / "mic.f32", 3 * 16000 * 4));
  refused_while_recording();
  // The list has to be taken while the app lives: once it is dead its children get another parent
  // and can't be found through its pid.
  auto programs = test_support::child_processes(child->pid());
  EXPECT_EQ(programs.size(), 2u) << "the recorder and the live captions";

  // Two clocks for one moment: the wall clock compares with the start time the app reported, the
  // steady clock measures intervals within this test.
  const auto killed_at = common::time::now();
  const auto killed_steady = std::chrono::steady_clock::now();
  child->kill();
  // Ending by SIGKILL also shows that the app was still running until then and had not exited by
  // itself.
  EXPECT_EQ(child->wait().signal, SIGKILL);
  auto deadline = killed_steady + 10s;
  auto all_gone = [&] { return std::ranges::none_of(programs, test_support::process_running); };
  while (!all_gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const auto gone_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_steady).count();
  EXPECT_TRUE(all_gone()) << "a program outlived the app";
  // Survivors have already failed the test; they are ended here so that they don't run on into
  // later tests.
  for (long pid : programs) {
    if (test_support::process_running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  std::cout << "programs gone " << gone_after << " s after the kill\n";

  // The next start offers the recording, both tracks in it.
  auto list = recovery::list_recoverable();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, folder.filename().string());
  EXPECT_TRUE(list[0].has_system_audio);
  const auto recorded_ms = std::chrono::duration_cast<std::chrono::milliseconds>(killed_at - *mic_started).count();
  const auto lost_ms = recorded_ms - static_cast<std::int64_t>(list[0].duration_ms);
  // Bytes to milliseconds: 192000 / 4 = 48000 samples, * 1000 / 16000 = 3000 ms. Multiplying
  // before dividing keeps the fraction of a second.
  const auto system_ms = static_cast<std::int64_t>(file_size_or_zero(folder / "system.f32") / 4 * 1000 / 16000);
  // What the kill cost, apart from the sound server's own delay before the first sample.
  const auto heard_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(killed_steady - first_sample).count();
  // With 3400 ms heard and 3100 ms kept, 300 ms were lost at the kill. The cast keeps the result
  // signed: a track slightly longer than the measured interval gives a negative number, which
  // passes the check below.
  const auto tail_lost_ms = heard_ms - static_cast<std::int64_t>(list[0].duration_ms);
  std::cout << "recorded " << recorded_ms << " ms (" << heard_ms << " ms since the first sample); microphone kept "
            << list[0].duration_ms << " ms (" << lost_ms << " ms short, " << tail_lost_ms
            << " ms of it at the kill), system audio kept " << system_ms << " ms\n";
  EXPECT_LT(tail_lost_ms, 1000) << "more than a second of the microphone lost";

  auto job = cc::recover_capture(context(), {list[0].id});
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(wait_for_job_end(*job), "completed");
  EXPECT_FALSE(fs::exists(folder));
}

// A killed app whose microphone heard nothing (suspended) or went away a second into
// the speech (its source removed) leaves what the system played, and what the
// microphone got, to the next start: listed, recovered, stored.
TEST_F(CaptureAppProcess, AKilledAppWhoseMicrophoneFailedLeavesTheSystemAudioToRecover) {
  struct Case {
    const char* name;
    bool removed;  // else suspended from the start
    std::set<std::string> speakers;
  };
  // Both cases expect exactly one recoverable recording, so the first must be recovered and its
  // folder gone before the second starts.
  for (const Case& c : {Case{"suspended", false, {"Others"}}, Case{"removed after a second", true, {"You", "Others"}}}) {
    SCOPED_TRACE(c.name);
    MicrophoneRestorer microphone(server());
    // Suspended before the app starts, so that not even a first sample reaches the microphone
    // track.
    if (!c.removed) {
      ASSERT_TRUE(microphone.suspend());
    }
    auto child = common::process::Child::spawn(
        {capture_app().string(), (test_support::test_root() / "mic-failed-app.db").string(), "0"});
    ASSERT_TRUE(child) << child.error().message;
    auto line = json::parse(test_support::read_line(child->stdout_fd()));
    ASSERT_TRUE(line) << line.error();
    ASSERT_EQ((*line)["start"]["systemAudioActive"], true) << json::dump_compact(*line);
    const fs::path folder = (*line)["recoveryDir"].get<std::string>();
    ASSERT_TRUE(wait_for_size(folder / "system.f32", 4));
    if (c.removed) {
      // Played in the background, because the source has to disappear while the speech is still
      // running.
      auto player = server().start_playing_raw_s16(test_support::kGoForwardRaw);
      ASSERT_TRUE(player) << player.error();
      ASSERT_TRUE(wait_for_size(folder / "mic.f32", 16000 * 4));
      ASSERT_TRUE(microphone.remove());
      // Waits for the first playback to end, so that the size taken next is not in the middle of
      // it.
      EXPECT_EQ(player->wait().code, 0);
    }
    // The track already holds sound here, so the wait below asks for two more seconds, 128000
    // bytes, on top of this size.
    const auto system_bytes = file_size_or_zero(folder / "system.f32");
    auto played = server().play_raw_s16(test_support::kGoForwardRaw);
    ASSERT_TRUE(played) << played.error();
    ASSERT_TRUE(wait_for_size(folder / "system.f32", system_bytes + 2 * 16000 * 4));
    if (!c.removed) {
      EXPECT_EQ(file_size_or_zero(folder / "mic.f32"), 0u) << "the suspended microphone heard something";
    }

    auto programs = test_support::child_processes(child->pid());
    child->kill();
    EXPECT_EQ(child->wait().signal, SIGKILL);
    for (long pid : programs) {
      if (test_support::process_running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    auto list = recovery::list_recoverable();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, folder.filename().string());
    EXPECT_TRUE(list[0].has_system_audio);
    // Two seconds were awaited in the system track alone, while the microphone track is empty or
    // was cut off about a second into the speech.
    EXPECT_GE(list[0].duration_ms, 2000u) << "the system track's length";

    auto job = cc::recover_capture(context(), {list[0].id});
    ASSERT_TRUE(job) << job.error();
    ASSERT_EQ(wait_for_job_end(*job), "completed");
    EXPECT_FALSE(fs::exists(folder));
    auto stored = stored_session(*job);
    EXPECT_EQ(stored.speakers, c.speakers);
    EXPECT_NE(stored.others_text.find("forward"), std::string::npos) << stored.others_text;
  }
}

TEST_F(CaptureAppProcess, FigureCpuOfAMinuteOfTwoSourcesWithSubtitles) {
  const char* wanted = std::getenv("TALLOWMERE_CAPTURE_FIGURES");
  if (!wanted || std::string(wanted) != "1") GTEST_SKIP() << "set TALLOWMERE_CAPTURE_FIGURES=1 to measure";
  const int seconds = 60;
  // The last argument is the number of seconds to measure; the app then prints a second line with
  // the figures.
  auto child = common::process::Child::spawn(
      {capture_app().string(), (test_support::test_root() / "figure-app.db").string(), std::to_string(seconds)});
  ASSERT_TRUE(child) << child.error().message;
  auto line = json::parse(test_support::read_line(child->stdout_fd()));
  ASSERT_TRUE(line) << line.error();
  // Speech all the way through: the sample, then a pause, over and over.
  std::atomic<bool> done{false};
  // The thread uses locals by reference and must be joined before the test returns. It looks at
  // the flag only between rounds, so the join can take a whole playback and pause.
  std::thread talker([&] {
    while (!done) {
      (void)server().play_raw_s16(test_support::kGoForwardRaw);
      std::this_thread::sleep_for(1s);
    }
  });
  // Blocks until the app has finished measuring, which is what keeps the talker going for the
  // whole minute.
  auto figures = json::parse(test_support::read_line(child->stdout_fd()));
  done = true;
  talker.join();
  child->wait();
  // Checked only after the join: an assertion returns from the test, and destroying a thread that
  // is still joinable terminates the process.
  ASSERT_TRUE(figures) << figures.error();
  std::cout << "figures: " << json::dump_compact(*figures) << "\n";
  const double wall = (*figures)["wallSeconds"];
  // 6 CPU seconds over 60 wall seconds print as 10 %; work on several cores at once can exceed 100
  // %.
  std::cout << "app: " << 100.0 * (*figures)["cpuSeconds"].get<double>() / wall << " % of one core\n";
  for (auto& program : (*figures)["children"]) {
    std::cout << program["command"].get<std::string>() << ": "
              << 100.0 * program["cpuSeconds"].get<double>() / wall << " % of one core\n";
  }
}

}  // namespace
