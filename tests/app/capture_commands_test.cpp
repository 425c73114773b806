// Capture recordings through their commands: on a private sound server with the real
// system-audio program, and with a scripted microphone and scripted programs for the
// modes, refusals, the health check, the data-loss cases and recovery.
#include <algorithm>
#include <csignal>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "app/capture_commands.hpp"
#include "app/capture_fixture.hpp"
#include "app/live_subtitle_commands.hpp"
#include "common/time.hpp"
#include "jobs/job.hpp"
#include "live_subtitles/live_subtitles.hpp"
#include "pipeline/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"
#include "support/unwritable.hpp"

namespace {

using namespace capture_test;
namespace cc = app::capture_commands;
namespace ls = app::live_subtitle_commands;

// The text goes to the command unchanged, so a test can pass a spelling the command does not know,
// such as "Mic". Subtitles stay off unless a test asks for them.
cc::StartCaptureRecordingArgs mode(std::string text, bool subtitles = false) { return {std::move(text), subtitles}; }

// A listing that fails is recorded as a test failure and then gives an empty list. A caller that
// expects no ids therefore cannot pass by way of a failed listing.
std::vector<std::string> recoverable_ids(const app::CaptureContext& context) {
  auto list = cc::get_recoverable_captures(context);
  EXPECT_TRUE(list);
  std::vector<std::string> ids;
  if (list) {
    for (auto& entry : *list) ids.push_back(entry["id"]);
  }
  return ids;
}

class CaptureRecordingFakes : public CaptureFixture {};

TEST_F(CaptureRecordingFakes, BothWithASystemProgramThatCannotStartRecordsTheMicrophoneAlone) {
  use_fake_microphone();
  services.system_audio_program = test_support::test_root() / "no-such-program";
  // Must exist before the start, because the warning searched for below is logged while the start
  // command runs.
  test_support::LogCapture log;
  auto started = cc::start_capture_recording(context(), mode("both"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["systemAudioActive"], false);
  const std::string error = (*started)["systemAudioError"];
  EXPECT_TRUE(error.starts_with("capture failed: failed to start system audio helper: ")) << error;
  bool warned = std::ranges::any_of(log.lines(), [&](auto& line) {
    return line.level == common::log::Level::Warn && line.message == "system audio unavailable, recording mic only: " + error;
  });
  EXPECT_TRUE(warned);

  auto folder = cc::active_recovery_dir(*app.state);
  ASSERT_TRUE(folder);
  speak(1.5);
  // Sizes of the spooled tracks are bytes of 32-bit float samples at 16 kHz, so 16000 * 4 = 64000
  // bytes is one second. Asking for less than was spoken leaves room for samples still on their
  // way.
  EXPECT_TRUE(wait_for_size(*folder / "mic.f32", 16000 * 4)) << "the microphone is not spooled";
  EXPECT_FALSE(fs::exists(*folder / "system.f32"));

  auto job = cc::stop_capture_recording(context());
  ASSERT_TRUE(job) << job.error();
  // Any end but a timeout will do: this test is about the start and the spooling, not about what
  // the recogniser makes of the sound.
  EXPECT_NE(wait_for_job_end(*job), "timeout");
}

TEST_F(CaptureRecordingFakes, ModesRefusalsAndStatus) {
  use_fake_microphone();
  services.system_audio_program = test_support::test_root() / "no-such-program";
  // Mode "system" with a program that cannot start: its text, and no recording.
  auto refused = cc::start_capture_recording(context(), mode("system"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("capture failed: failed to start system audio helper: ")) << refused.error();
  // The whole text is compared, so a refused start must leave both fields as they are with no
  // recording: not active, and a null start time rather than a missing one.
  EXPECT_EQ(json::dump_compact(*cc::get_capture_recording_status(context())), R"({"isRecording":false,"micStartedAt":null})");

  services.system_audio_program = fake_system_audio("fake-sysaudio-modes");
  // "Mic" is not "mic": both sources.
  auto both = cc::start_capture_recording(context(), mode("Mic"));
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(json::dump_compact(*both), R"({"systemAudioActive":true,"systemAudioError":null})");
  auto status = cc::get_capture_recording_status(context());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["isRecording"], true);
  const std::string started_at = (*status)["micStartedAt"];
  EXPECT_TRUE(started_at.ends_with("+00:00")) << started_at;

  // The second start must fail without touching the first recording. The unchanged start time
  // checked below shows that the running one was not replaced.
  auto again = cc::start_capture_recording(context(), mode("both"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "capture recording is already active");
  EXPECT_EQ((*cc::get_capture_recording_status(context()))["micStartedAt"], started_at);

  speak(1.0);
  auto job = cc::stop_capture_recording(context());
  ASSERT_TRUE(job) << job.error();
  // The first stop has already taken the recording out, so the second gets the "not active"
  // refusal whether or not the first one's job is still running.
  auto twice = cc::stop_capture_recording(context());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "capture recording is not active");
  // The job has to be over before the next step registers one by hand, since both use the same
  // single job slot.
  EXPECT_NE(wait_for_job_end(*job), "timeout");

  // A running job refuses a start; one asked to cancel does not.
  pipeline_test::register_job(app);
  auto blocked = cc::start_capture_recording(context(), mode("system"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "another transcription job is already running");
  (*app.state->active_job.lock())->status = state::JobStatus::CancelRequested;
  auto system_only = cc::start_capture_recording(context(), mode("system"));
  ASSERT_TRUE(system_only) << system_only.error();
  // Nothing runs the hand-registered job to its end, so the slot is emptied here. The stop further
  // down then finds it free for the job it creates.
  app.state->active_job.lock()->reset();

  // A system-only recording reports the system audio's start as its start.
  auto system_status = cc::get_capture_recording_status(context());
  ASSERT_TRUE(system_status);
  EXPECT_EQ((*system_status)["isRecording"], true);
  EXPECT_TRUE((*system_status)["micStartedAt"].is_string());
  // An empty result here does not mean that nothing is being recorded: the status just above says
  // the opposite. Code that needs to know whether a capture runs must ask for the status.
  EXPECT_FALSE(cc::active_recovery_dir(*app.state)) << "system audio alone has no recovery folder";
  auto system_job = cc::stop_capture_recording(context());
  ASSERT_TRUE(system_job) << system_job.error();
  EXPECT_NE(wait_for_job_end(*system_job), "timeout");
}

TEST_F(CaptureRecordingFakes, AMicrophoneWithoutSamplesKeepsTheFolder) {
  use_fake_microphone();
  auto started = cc::start_capture_recording(context(), mode("mic"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(json::dump_compact(*started), R"({"systemAudioActive":false,"systemAudioError":null})");
  auto folder = cc::active_recovery_dir(*app.state);
  ASSERT_TRUE(folder);
  // Nothing was spoken since the start, so the stop has no audio to hand to a job and returns an
  // error instead of a job id. The folder and its meta.json must survive that error.
  auto stopped = cc::stop_capture_recording(context());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "no audio was captured");
  EXPECT_TRUE(fs::exists(*folder / "meta.json"));
}

TEST_F(CaptureRecordingFakes, ASystemProgramThatDiesIsReportedOnceAtTheNextHealthTick) {
  // Records a second, then fails five seconds after its start.
  services.system_audio_program =
      fake_system_audio("fake-sysaudio-dies", 1.0, "sleep 5; echo 'device went away' >&2; exit 3");
  // Taken before the start command, so the measured time includes the program's launch. The
  // program sleeps five seconds before it fails, which makes 5.0 a firm lower bound however slow
  // the launch is.
  const auto started_at = std::chrono::steady_clock::now();
  auto started = cc::start_capture_recording(context(), mode("system"));
  ASSERT_TRUE(started) << started.error();

  ASSERT_TRUE(sink->wait_for(cc::kCaptureErrorEvent, {}, 60s));
  auto errors = sink->named(cc::kCaptureErrorEvent);
  ASSERT_EQ(errors.size(), 1u);
  // The reason shown to the user is what the program wrote to its error output, without the line
  // end. The exit code 3 does not appear in it.
  EXPECT_EQ(errors[0].payload, "System audio capture stopped: device went away");
  // The health check runs every tenth tick of 200 ms: at 2, 4, 6 s.
  const auto after = std::chrono::duration<double>(errors[0].at - started_at).count();
  EXPECT_GE(after, 5.0);
  std::cout << "capture-error after " << after << " s\n";
  auto levels = sink->named(cc::kCaptureLevelEvent);
  // One level per 200 ms tick gives about 25 in the five seconds before the program fails, so 20
  // allows for a few late or missed ticks.
  EXPECT_GE(levels.size(), 20u);
  for (auto& level : levels) EXPECT_LT(level.at, errors[0].at) << "a level after the failure";

  // The recording goes on, and its stop still gives a job.
  EXPECT_EQ((*cc::get_capture_recording_status(context()))["isRecording"], true);
  auto job = cc::stop_capture_recording(context());
  ASSERT_TRUE(job) << job.error();
  EXPECT_NE(wait_for_job_end(*job), "timeout");
  // Counted again after the stop and the job: neither later health checks nor the stop itself may
  // report the same failure a second time.
  EXPECT_EQ(sink->count(cc::kCaptureErrorEvent), 1u);
}

// System audio alone has no recovery folder, so a stop that took the recording out and was then
// refused a job would lose the audio. The refusal therefore has to come first and leave the
// recording running. A capture with a folder behaves differently, as
// AnImportDuringTheCaptureKeepsTheRecordingRecoverable shows.
TEST_F(CaptureRecordingFakes, ASystemOnlyRecordingIsNotStoppedIntoARefusedJob) {
  services.system_audio_program = fake_system_audio("fake-sysaudio-busy");
  ASSERT_TRUE(cc::start_capture_recording(context(), mode("system")));
  const auto import_id = pipeline_test::register_job(app).first;
  auto refused = cc::stop_capture_recording(context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "another transcription job is already running");
  // Nothing was taken out: the recording goes on and stops once the import is done.
  EXPECT_EQ((*cc::get_capture_recording_status(context()))["isRecording"], true);
  jobs::clear_active_job(*app.state, import_id);
  auto job = cc::stop_capture_recording(context());
  ASSERT_TRUE(job) << job.error();
  EXPECT_NE(wait_for_job_end(*job), "timeout");
}

TEST_F(CaptureRecordingFakes, RecoveringAFolderWithoutSystemAudio) {
  // An hour in the past, so the session's start is clearly not the moment of recovery. The folder
  // is built by hand with a microphone track and no system.f32.
  const auto mic_start = common::time::now() - 1h;
  auto created = recovery::create_session(mic_start);
  ASSERT_TRUE(created) << created.error();
  const fs::path folder = created->path();
  const std::string speech = speech_as_f32();
  ASSERT_FALSE(speech.empty());
  ASSERT_TRUE(common::files::write_atomically(folder / "mic.f32", speech));
  created->release();  // as a recorder that died leaves it
  const std::string id = folder.filename().string();
  EXPECT_EQ(recoverable_ids(context()), std::vector<std::string>{id});

  // A malformed id has its own error text, distinct from the one for a recording still in
  // progress, and the refusal leaves the real folder available for the recovery below.
  auto refused = cc::recover_capture(context(), {"12a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid recovery id");

  auto job = cc::recover_capture(context(), {id});
  ASSERT_TRUE(job) << job.error();
  ASSERT_EQ(wait_for_job_end(*job), "completed");
  EXPECT_FALSE(fs::exists(folder)) << "the job removes the folder once the session is saved";
  auto completed = job_event(*job, "completed");
  auto detail = app.state->history.lock()->get_session_detail((*completed)["sessionId"].get<std::string>());
  ASSERT_TRUE(detail && *detail);
  const auto& session = (*detail)->session;
  EXPECT_EQ(session.mode, records::SessionMode::Capture);
  // Bytes to milliseconds: 64000 bytes / 4 = 16000 samples, * 1000 / 16000 = 1000 ms. Multiplying
  // before dividing keeps the part of a second that integer division would otherwise drop.
  EXPECT_EQ(session.duration_ms, speech.size() / 4 * 1000 / 16000) << "the microphone's length";
  for (const auto& segment : (*detail)->segments) EXPECT_EQ(segment.source, audio::contract::AudioSource::Mic);
}

// A stopped capture's folder is its job's: while the job runs (here it waits for the
// library at its last step) the folder is neither offered, recovered nor discarded. A
// stored session removes it; a library that cannot store it (the database file made
// immutable) fails the job with a text that says so, and the recording is offered.
TEST_F(CaptureRecordingFakes, AStoppedCaptureBelongsToItsJobUntilItsSessionIsStored) {
  use_fake_microphone();
  // Records the whole speech file through the scripted microphone and leaves the capture running;
  // the caller stops it. The lambda returns a value, so it cannot use the ASSERT macros: it notes
  // failures with EXPECT and returns an empty path when there is no folder, which each caller
  // checks.
  auto record_speech = [&]() -> fs::path {
    auto started = cc::start_capture_recording(context(), mode("mic"));
    EXPECT_TRUE(started) << started.error();
    auto folder = cc::active_recovery_dir(*app.state);
    if (!folder) return {};
    const auto speech = test_support::read_s16(test_support::kGoForwardRaw);
    // Blocks of 1600 samples are 100 ms each at 16 kHz. The last one may be shorter, hence the
    // std::min: 4000 samples would go out as 1600, 1600 and 800.
    for (std::size_t at = 0; at < speech.size(); at += 1600) {
      EXPECT_TRUE(mic_backend->deliver(std::vector<float>(
          speech.begin() + static_cast<std::ptrdiff_t>(at),
          speech.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1600, speech.size())))));
    }
    // Waits for every delivered sample, four bytes each, so that the stop which follows cannot cut
    // off the end of the speech.
    EXPECT_TRUE(wait_for_size(*folder / "mic.f32", speech.size() * 4));
    return *folder;
  };
  // Builds a predicate for one job's saving step. The job id is copied into it, and the empty
  // defaults let events without a job id or a label simply not match.
  auto saving = [](const std::string& job) {
    return [job](const json::Json& event) {
      return event.value("jobId", "") == job && event.value("label", "") == "Saving capture transcript";
    };
  };

  const fs::path folder = record_speech();
  ASSERT_FALSE(folder.empty());
  const std::string id = folder.filename().string();
  std::string job;
  {
    // Taken before the stop, so the job can get as far as saving but not past it. That holds the
    // job in its last step while the listing, recovery and discard below are tried; those commands
    // have to work without this lock. The end of the block releases it and lets the job finish.
    auto history = app.state->history.lock();
    auto stopped = cc::stop_capture_recording(context());
    ASSERT_TRUE(stopped) << stopped.error();
    job = stopped->get<std::string>();
    ASSERT_TRUE(sink->wait_for("transcription-job", saving(job), 120s));
    EXPECT_TRUE(recoverable_ids(context()).empty());
    auto recovered = cc::recover_capture(context(), {id});
    // On success the text is "recovered", so a command that wrongly goes through fails the
    // comparison with a readable message instead of an access to a missing error.
    EXPECT_EQ(recovered ? "recovered" : recovered.error(), "recording is still in progress");
    auto discarded = cc::discard_recoverable_capture(context(), {id});
    EXPECT_EQ(discarded ? "discarded" : discarded.error(), "recording is still in progress");
    EXPECT_TRUE(fs::exists(folder / "mic.f32"));
  }
  ASSERT_EQ(wait_for_job_end(job), "completed");
  EXPECT_FALSE(fs::exists(folder));

  // A library that was immutable when it was opened (one made immutable while open takes
  // saves into its write-ahead log).
  const fs::path database = test_support::test_root() / "unwritable" / "history.db";
  fs::create_directories(database.parent_path());
  // The temporary store is destroyed at the end of this statement. The file thus exists and is
  // closed before it is made immutable, and the store used for the test opens it afterwards.
  ASSERT_TRUE(history::HistoryStore::open_at(database));
  auto immutable = test_support::ImmutableFile::make(database);
  // Skipping leaves the test here, after the first half has already run its checks. Only the case
  // of the unwritable library is left out.
  if (!immutable) GTEST_SKIP() << "no immutable files here: " << immutable.error();
  auto store = history::HistoryStore::open_at(database);
  // Opening an immutable database has to succeed: the failure is expected later, when the job
  // saves its session.
  ASSERT_TRUE(store) << store.error();
  *app.state->history.lock() = std::move(*store);
  const fs::path kept = record_speech();
  ASSERT_FALSE(kept.empty());
  auto stopped = cc::stop_capture_recording(context());
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_EQ(wait_for_job_end(stopped->get<std::string>()), "failed");
  auto failure = job_event(stopped->get<std::string>(), "failed");
  ASSERT_TRUE(failure);
  EXPECT_TRUE((*failure)["message"].get<std::string>().starts_with(
      "failed to save session: the session database is read-only: " + database.string() + " ("))
      << (*failure)["message"];
  // The failed job gives its folder up, so the recording is offered again. It is the only one,
  // because the first recording's folder went when its session was stored.
  EXPECT_EQ(recoverable_ids(context()), std::vector<std::string>{kept.filename().string()});
}

TEST_F(CaptureRecordingFakes, SubtitlesStartedWithTheCaptureEndWithIt) {
  use_fake_microphone();
  services.system_audio_program = fake_system_audio("fake-sysaudio-subtitles");
  ASSERT_TRUE(cc::start_capture_recording(context(), mode("mic", true)));
  ASSERT_TRUE(sink->wait_for("live-subtitle"));
  EXPECT_EQ(*ls::get_live_subtitle_status(context()), true);
  {
    // The block keeps the slot locked just for this look at the session, and releases it before
    // the stop below, which ends that session. with_capture() marks a session that the capture
    // started itself.
    auto slot = app.state->live_subtitles.lock();
    ASSERT_TRUE(*slot);
    EXPECT_TRUE((*slot)->with_capture());
  }
  // Lets the shell work through what was queued for it before the window is looked up. The same is
  // needed after the stop, before checking that the window is gone.
  shell.drain();
  auto window = shell.window("subtitle");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);

  speak(1.0);
  auto job = cc::stop_capture_recording(context());
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(*ls::get_live_subtitle_status(context()), false);
  shell.drain();
  EXPECT_FALSE(shell.window("subtitle")) << "the stop closes the window";
  EXPECT_EQ(json::dump_compact(sink->named("live-subtitle").back().payload), R"({"type":"ended"})");
  EXPECT_NE(wait_for_job_end(*job), "timeout");

  // A session the user started on its own outlives a capture, which cannot start its own.
  ASSERT_TRUE(ls::start_live_subtitles(context(), {"both"}));
  test_support::LogCapture log;
  // Subtitles that cannot start do not fail the capture: the start succeeds and the reason goes to
  // the log alone.
  ASSERT_TRUE(cc::start_capture_recording(context(), mode("mic", true)));
  EXPECT_TRUE(std::ranges::any_of(log.lines(), [](auto& line) {
    return line.message == "could not auto-start live subtitles: live subtitles are already active";
  }));
  speak(1.0);
  auto second = cc::stop_capture_recording(context());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*ls::get_live_subtitle_status(context()), true);
  ASSERT_TRUE(ls::stop_live_subtitles(context()));
  EXPECT_EQ(*ls::get_live_subtitle_status(context()), false);
  EXPECT_NE(wait_for_job_end(*second), "timeout");
}

// ---------------------------------------------------------------------------
// On the sound server, with the real microphone and system-audio program

class CaptureRecordingPulse : public PulseCaptureFixture {
 protected:
  // Starts both sources and waits until both files receive samples.
  fs::path start_both() {
    // As this returns a path, failures are noted with EXPECT and the result is an empty path,
    // which callers must check before using it.
    auto started = cc::start_capture_recording(context(), mode("both"));
    EXPECT_TRUE(started) << started.error();
    if (started) {
      EXPECT_EQ((*started)["systemAudioActive"], true) << json::dump_compact(*started);
    }
    auto folder = cc::active_recovery_dir(*app.state);
    EXPECT_TRUE(folder);
    if (!folder) return {};
    // Four bytes are a single sample. Seeing one in each file shows that both sources are running,
    // so speech played after this returns is not lost to a slow start.
    EXPECT_TRUE(wait_for_size(*folder / "mic.f32", 4));
    EXPECT_TRUE(wait_for_size(*folder / "system.f32", 4));
    return *folder;
  }
};

TEST_F(CaptureRecordingPulse, BothSourcesBecomeOneCaptureSessionWithYouAndOthers) {
  std::vector<bool> folder_during_job;
  fs::path folder;
  // Called as each event arrives, which is how the folder can be checked during the job and not
  // just after it. The folder variable is captured by reference and filled by start_both below,
  // well before the stop that creates the job and its progress events.
  sink->on_event = [&](std::string_view name, const json::Json& payload) {
    if (name == "transcription-job" && payload["type"] == "progress") folder_during_job.push_back(fs::exists(folder));
  };
  folder = start_both();
  ASSERT_FALSE(folder.empty());
  const auto recording_from = std::chrono::steady_clock::now();
  auto played = server().play_raw_s16(test_support::kGoForwardRaw);
  ASSERT_TRUE(played) << played.error();
  // The speech in both files before stopping.
  ASSERT_TRUE(wait_for_size(folder / "mic.f32", 3 * 16000 * 4));

  auto job = cc::stop_capture_recording(context());
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(job) << job.error();
  ASSERT_EQ(wait_for_job_end(*job), "completed");
  EXPECT_FALSE(fs::exists(folder)) << "the folder goes once the session is saved";
  EXPECT_FALSE(folder_during_job.empty());
  EXPECT_TRUE(std::ranges::all_of(folder_during_job, [](bool exists) { return exists; }))
      << "the folder went before the job completed";

  // The job's events, in order.
  std::vector<std::string> types;
  for (auto& event : sink->named("transcription-job")) {
    EXPECT_EQ(event.payload["jobId"], *job);
    types.push_back(event.payload["type"]);
  }
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "started");
  EXPECT_EQ(types.back(), "completed");
  // The size check above guarantees at least one event between the first and the last. A second
  // "started" or an early "completed" in that stretch fails here.
  EXPECT_TRUE(std::all_of(types.begin() + 1, types.end() - 1, [](auto& t) { return t == "progress" || t == "segment"; }));

  auto completed = job_event(*job, "completed");
  auto detail = app.state->history.lock()->get_session_detail((*completed)["sessionId"].get<std::string>());
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->session.mode, records::SessionMode::Capture);
  std::set<std::string> speakers;
  std::string text;
  for (const auto& segment : (*detail)->segments) {
    // A segment without a speaker adds "?" to the set, so the exact comparison below also fails on
    // unlabelled segments.
    speakers.insert(segment.speaker_label.value_or("?"));
    text += segment.text + " ";
  }
  EXPECT_EQ(speakers, (std::set<std::string>{"You", "Others"}));
  EXPECT_NE(text.find("forward"), std::string::npos) << text;

  // Levels every 200 ms while recording, none once the monitor saw the empty slot.
  auto levels = sink->named(cc::kCaptureLevelEvent);
  ASSERT_GE(levels.size(), 5u);
  // One late tick shortens the gap to the next on a busy machine: the ticks' pace is judged over
  // the whole recording, and no single gap may be long enough to look like a stopped monitor.
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(levels.back().at - levels.front().at);
  // n levels have n - 1 gaps: 21 levels over 4000 ms give 4000 / 20 = 200 ms. The check for at
  // least five levels above keeps the divisor from being zero.
  const auto mean_gap = span / static_cast<long>(levels.size() - 1);
  EXPECT_GT(mean_gap, 100ms);
  EXPECT_LT(mean_gap, 1000ms);
  for (std::size_t i = 1; i < levels.size(); ++i) {
    EXPECT_LT(levels[i].at - levels[i - 1].at, 3000ms);
  }
  // The monitor learns of the stop at its next look at the slot, so one level already under way
  // may carry a time after the stop returned.
  auto after_stop = std::ranges::count_if(levels, [&](auto& level) { return level.at > stopped_at; });
  EXPECT_LE(after_stop, 1) << "levels went on after the stop";
  bool heard = std::ranges::any_of(levels, [](auto& level) {
    // Both sources must exceed the threshold in the same event. A source without a level is not a
    // number, so the type is tested first; reading such a value as a double would throw.
    return level.payload["mic"].is_number() && level.payload["mic"].template get<double>() > 0.05 &&
           level.payload["system"].is_number() && level.payload["system"].template get<double>() > 0.05;
  });
  EXPECT_TRUE(heard) << "no level showed the speech";
  (void)recording_from;
}

// A microphone that hears nothing (a muted call, a device another program holds) does
// not lose what the system played: the stop stores it as the other side's session.
TEST_F(CaptureRecordingPulse, ASilentMicrophoneKeepsWhatTheSystemPlayed) {
  MicrophoneRestorer microphone(server());
  // Suspended before the capture starts, so that not even a first sample gets through: the
  // microphone's file is later expected to hold exactly zero bytes.
  ASSERT_TRUE(microphone.suspend());
  auto started = cc::start_capture_recording(context(), mode("both"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["systemAudioActive"], true) << json::dump_compact(*started);
  auto folder = cc::active_recovery_dir(*app.state);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(wait_for_size(*folder / "system.f32", 4));
  auto played = server().play_raw_s16(test_support::kGoForwardRaw);
  ASSERT_TRUE(played) << played.error();
  ASSERT_TRUE(wait_for_size(*folder / "system.f32", 2 * 16000 * 4));
  // Has to be read before the stop, since the finished job removes the folder with both tracks.
  EXPECT_EQ(file_size_or_zero(*folder / "mic.f32"), 0u) << "the suspended microphone heard something";

  auto job = cc::stop_capture_recording(context());
  ASSERT_TRUE(job) << job.error();
  ASSERT_EQ(wait_for_job_end(job->get<std::string>()), "completed");
  EXPECT_FALSE(fs::exists(*folder));
  auto stored = stored_session(job->get<std::string>());
  EXPECT_EQ(stored.speakers, std::set<std::string>{"Others"});
  EXPECT_NE(stored.others_text.find("forward"), std::string::npos) << stored.others_text;
}

// A microphone taken away during the capture (an unplugged headset) ends its track
// there and says so at once; the system audio goes on, and the stop stores both tracks
// as far as each got: the microphone's second of speech, or nothing when it went
// before it heard anything.
TEST_F(CaptureRecordingPulse, AMicrophoneRemovedMidCaptureKeepsWhatEachTrackGot) {
  struct Case {
    const char* name;
    bool after_a_second;
    std::set<std::string> speakers;
  };
  for (const Case& c : {Case{"a second into the speech", true, {"You", "Others"}},
                        Case{"before it heard anything", false, {"Others"}}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own sink. Otherwise the microphone error from the first case would still
    // be recorded and would satisfy the second case's wait before its microphone was removed.
    sink = std::make_shared<test_support::WaitingSink>();
    app.events = sink;
    MicrophoneRestorer microphone(server());
    auto started = cc::start_capture_recording(context(), mode("both"));
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ((*started)["systemAudioActive"], true) << json::dump_compact(*started);
    auto folder = cc::active_recovery_dir(*app.state);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(wait_for_size(*folder / "system.f32", 4));
    if (c.after_a_second) {
      // Plays in the background, unlike play_raw_s16, so the microphone can be taken away in the
      // middle of the speech.
      auto player = server().start_playing_raw_s16(test_support::kGoForwardRaw);
      ASSERT_TRUE(player) << player.error();
      ASSERT_TRUE(wait_for_size(*folder / "mic.f32", 16000 * 4));
      ASSERT_TRUE(microphone.remove());
      // The player must finish before the system track is measured below. Otherwise the rest of
      // this first speech would count towards the growth expected from the second.
      EXPECT_EQ(player->wait().code, 0);
    } else {
      ASSERT_TRUE(microphone.remove());
    }
    auto lost = [](const json::Json& text) {
      return text.get<std::string>().starts_with("Microphone capture stopped: ");
    };
    ASSERT_TRUE(sink->wait_for(cc::kCaptureErrorEvent, lost, 30s));
    // The baseline for the check that the track ended. Growth of less than one second is
    // tolerated: a file of 64000 bytes here must still be below 128000 after the second speech has
    // been played.
    const auto mic_bytes = file_size_or_zero(*folder / "mic.f32");
    // The system audio goes on after the microphone has gone.
    const auto system_bytes = file_size_or_zero(*folder / "system.f32");
    auto played = server().play_raw_s16(test_support::kGoForwardRaw);
    ASSERT_TRUE(played) << played.error();
    ASSERT_TRUE(wait_for_size(*folder / "system.f32", system_bytes + 2 * 16000 * 4));
    // What was on its way when the device went may still reach the file; the second
    // speech does not.
    EXPECT_LT(file_size_or_zero(*folder / "mic.f32"), mic_bytes + 16000 * 4) << "the microphone's track did not end";
    EXPECT_EQ((*cc::get_capture_recording_status(context()))["isRecording"], true);

    auto job = cc::stop_capture_recording(context());
    ASSERT_TRUE(job) << job.error();
    ASSERT_EQ(wait_for_job_end(job->get<std::string>()), "completed");
    EXPECT_FALSE(fs::exists(*folder));
    auto stored = stored_session(job->get<std::string>());
    EXPECT_EQ(stored.speakers, c.speakers);
    EXPECT_NE(stored.others_text.find("forward"), std::string::npos) << stored.others_text;
  }
}

// With a recovery folder on disk, a stop that finds another job running still ends the capture and
// leaves the audio to be recovered later. This is the counterpart of the system-only recording,
// which goes on instead.
TEST_F(CaptureRecordingPulse, AnImportDuringTheCaptureKeepsTheRecordingRecoverable) {
  fs::path folder = start_both();
  ASSERT_FALSE(folder.empty());
  const std::string id = folder.filename().string();
  auto played = server().play_raw_s16(test_support::kGoForwardRaw);
  ASSERT_TRUE(played) << played.error();
  ASSERT_TRUE(wait_for_size(folder / "mic.f32", 3 * 16000 * 4));

  // The running recording is neither offered, nor recovered, nor discarded.
  EXPECT_TRUE(recoverable_ids(context()).empty());
  // Both commands run before the loop body sees either answer, so the check after the loop that
  // mic.f32 still exists covers the discard as well.
  for (auto answer : {cc::recover_capture(context(), {id}), cc::discard_recoverable_capture(context(), {id})}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "recording is still in progress");
  }
  EXPECT_TRUE(fs::exists(folder / "mic.f32"));

  const auto import_id = pipeline_test::register_job(app).first;
  auto refused = cc::stop_capture_recording(context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "another transcription job is already running");
  // The stop returned an error and yet the recording is over. A caller must not take that error to
  // mean that the capture is still running.
  EXPECT_EQ((*cc::get_capture_recording_status(context()))["isRecording"], false);

  auto list = cc::get_recoverable_captures(context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], id);
  EXPECT_EQ((*list)[0]["hasSystemAudio"], true) << "the system track stays with the recording";
  // Three seconds of microphone audio were on disk before the stop; half of that is enough to show
  // that the duration comes from the recorded track.
  EXPECT_GE((*list)[0]["durationMs"].get<std::uint64_t>(), 1500u);

  // Frees the slot for the job that the recovery creates from the same folder.
  jobs::clear_active_job(*app.state, import_id);
  auto job = cc::recover_capture(context(), {id});
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(wait_for_job_end(*job), "completed");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(recoverable_ids(context()).empty());
}

}  // namespace
