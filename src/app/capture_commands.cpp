// Capture recordings from start to job, the level monitor, and recovery.
#include "app/capture_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/live_subtitle_commands.hpp"
#include "audio/synchronizer.hpp"
#include "audio/system.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "jobs/job.hpp"
#include "jobs/job_runner.hpp"
#include "records/ui_records.hpp"
#include "recovery/recovery_store.hpp"

namespace app::capture_commands {

namespace fs = std::filesystem;
namespace json = common::json;
using audio::contract::AudioInput;
using audio::contract::AudioSource;

namespace {

constexpr std::string_view kTarget = "tallowmere::capture";
constexpr auto kMonitorInterval = std::chrono::milliseconds(200);
// Ticks count from 1, so the first look at the system audio's health comes at tick 10, two seconds
// after the monitor began, and then every two seconds.
constexpr std::uint64_t kHealthEveryTicks = 10;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The temporary guard holds the job slot's lock until the whole expression is evaluated, so the
// slot cannot change while it is read. The answer may be out of date once the lock is gone.
bool running_job_registered(state::AppState& state) { return app::jobs::holds_running_job(*state.active_job.lock()); }
bool job_slot_taken(state::AppState& state) { return app::jobs::job_slot_taken(*state.active_job.lock()); }

// Which recording a monitor watches: the slot may hold a newer one by its next tick
// (a stop and a start within 200 ms), and that one has a monitor of its own.
struct RecordingIdentity {
  // Each time is absent when that source did not start. A microphone-only recording is told apart
  // by its microphone time alone, since two absent system times compare equal.
  std::optional<common::time::TimePoint> mic_started_at;
  std::optional<common::time::TimePoint> system_started_at;
  bool operator==(const RecordingIdentity&) const = default;
};

// Works as long as the two start times stay untouched while the recording sits in the slot: a
// changed time would make its monitor take it for another recording and end.
RecordingIdentity identity_of(const state::CaptureRecording& recording) {
  return {recording.mic_started_at, recording.system_started_at};
}

// Sends the levels on every tick until the slot is empty, holds another recording, or the system
// audio reports an error. Nothing signals the thread to stop: it finds out at its next tick, at
// most about 200 ms after the slot changed.
void run_capture_monitor(const state::AppHandle& app, RecordingIdentity identity) {
  auto next_tick = std::chrono::steady_clock::now();
  for (std::uint64_t tick = 1;; ++tick) {
    // Advances the planned time, not the current one, so the work of a tick does not add up to
    // drift: after a tick that took 50 ms the sleep is only 150 ms.
    next_tick += kMonitorInterval;
    std::this_thread::sleep_until(next_tick);
    records::CaptureLevels levels;
    std::optional<std::string> failure;
    {
      // The lock covers the reading alone. Both emits come after this scope, so a slow event sink
      // cannot hold up a start or stop that needs the same slot.
      auto slot = app.state->capture_recording.lock();
      if (!*slot || identity_of(**slot) != identity) return;
      auto& recording = **slot;
      if (recording.microphone) {
        float level = recording.microphone->level();
        // NaN is passed on as it is; other levels are limited to 0 to 1, so 1.3 is sent as 1.0.
        levels.mic = std::isnan(level) ? level : std::clamp(level, 0.0f, 1.0f);
      }
      if (recording.system_audio) {
        levels.system = recording.system_audio->current_level();
        if (tick % kHealthEveryTicks == 0) failure = recording.system_audio->runtime_error();
      }
    }
    // The failure is told once and the monitor ends, so the same error is not repeated two seconds
    // later. The recording stays in its slot until it is stopped.
    if (failure) {
      app.events->emit(kCaptureErrorEvent, json::Json(fmt::format("System audio capture stopped: {}", *failure)));
      return;
    }
    app.events->emit(kCaptureLevelEvent, json::Json(levels));
  }
}

// The thread is detached and may outlive the caller, so it takes copies of the handle and the
// identity instead of references.
void spawn_capture_monitor(const state::AppHandle& app, RecordingIdentity identity) {
  try {
    std::thread([app, identity] {
      // An exception that left the thread's function would end the whole program, so a failing
      // monitor is logged and only the level display is lost.
      try {
        run_capture_monitor(app, identity);
      } catch (const std::exception& error) {
        common::log::error(kTarget, "capture level monitor failed: {}", error.what());
      }
    }).detach();
  } catch (const std::system_error&) {
    common::log::error(kTarget, "failed to spawn thread");
    std::abort();
  }
}

// Captures the event sink alone, not the whole handle. The handler lets no exception out into the
// capture code that calls it.
std::function<void(const std::string&)> microphone_error_handler(const state::AppHandle& app) {
  return [events = app.events](const std::string& text) {
    try {
      events->emit(kCaptureErrorEvent, json::Json(fmt::format("Microphone capture stopped: {}", text)));
    } catch (...) {
      // A failure to send is ignored.
    }
  };
}

audio::system::SystemAudioCapture make_system_audio(const CaptureServices& services) {
  if (services.system_audio_program) return audio::system::SystemAudioCapture(*services.system_audio_program);
  return {};
}

// Milliseconds from the earlier of the two starts to `now`. With starts at 10.0 s and 10.3 s and
// `now` at 15.0 s the result is 5000; with no start at all it is 0.
std::uint64_t length_since(std::optional<common::time::TimePoint> a,
                                          std::optional<common::time::TimePoint> b, common::time::TimePoint now) {
  std::optional<common::time::TimePoint> earliest = a;
  if (b && (!earliest || *b < *earliest)) earliest = b;
  if (!earliest) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *earliest).count();
  // A clock set back during the recording can make the difference negative, which would turn into
  // a huge unsigned number without this limit.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
}

struct AlignedTracks {
  std::optional<AudioInput> mic;
  std::optional<AudioInput> system;
};

// Sorts the synchronised tracks by source. The first entry of a source wins and a later one of the
// same source is dropped; a source without an entry stays absent.
std::expected<AlignedTracks, std::string> align(std::vector<audio::synchronizer::CapturedSourceAudio> sources) {
  auto aligned = audio::synchronizer::synchronize_sources(std::move(sources));
  if (!aligned) return refuse(aligned.error().to_string());
  AlignedTracks tracks;
  for (auto& entry : *aligned) {
    if (entry.source == AudioSource::Mic && !tracks.mic) tracks.mic = std::move(entry.audio);
    if (entry.source == AudioSource::System && !tracks.system) tracks.system = std::move(entry.audio);
  }
  return tracks;
}

CommandResult job_answer(std::expected<std::string, std::string> job) {
  if (!job) return std::unexpected(job.error());
  return json::Json(*job);
}

}  // namespace

// Returns a copy of the path, so the lock is released before the caller goes on to slow file work.
// Empty both when nothing is recorded and when the recording has no folder.
std::optional<fs::path> active_recovery_dir(state::AppState& state) {
  auto slot = state.capture_recording.lock();
  if (!*slot || !(*slot)->recovery_dir) return std::nullopt;
  return (*slot)->recovery_dir.path();
}

// ---------------------------------------------------------------------------
// Start

CommandResult start_capture_recording(const CaptureContext& context, const StartCaptureRecordingArgs& args) {
  // The two sources fail differently: a microphone that cannot start refuses the command, while a
  // system audio failure is put in the answer as long as the microphone runs.
  const state::AppHandle& app = context.app;
  auto& state = *app.state;
  const bool record_mic = wants_mic(args.mode);
  const bool record_system = wants_system(args.mode);

  // Taken and released before capture_recording, never together with it.
  if (running_job_registered(state)) return refuse(app::jobs::kJobAlreadyRunning);

  std::optional<std::string> system_error;
  bool system_active = false;
  RecordingIdentity identity;
  {
    // Held from this check until the recording is stored, so two starts at once cannot both find
    // the slot empty. A refusal on the way drops the local recording and leaves the slot empty.
    auto slot = state.capture_recording.lock();
    if (*slot) return refuse("capture recording is already active");
    state::CaptureRecording recording;

    if (record_mic) {
      // Only a recording with a microphone gets a folder. Failing to create one costs the crash
      // recovery, not the recording.
      auto folder = recovery::create_session(common::time::now());
      if (folder) {
        recording.recovery_dir = std::move(*folder);
      } else {
        common::log::warn(kTarget, "crash recovery unavailable for this capture: {}", folder.error());
      }
      audio::capture::MicCapture microphone =
          context.services.make_microphone ? context.services.make_microphone() : audio::capture::MicCapture();
      // Order: capture_recording, then settings.
      microphone.preferred_device = state.settings.lock()->mic_device;
      // Device, error handler and spool file are all set before start(), so the capture has them
      // from its first sample.
      microphone.set_error_handler(microphone_error_handler(app));
      if (recording.recovery_dir) microphone.spool_path = recording.recovery_dir.path() / recovery::kMicFile;
      // The microphone goes first, so a refusal here has no running system capture to undo.
      if (auto started = microphone.start(); !started) return refuse(started.error().to_string());
      recording.mic_started_at = common::time::now();
      // Moved in only after a successful start: from here on, a present `microphone` means one
      // that is running, which the monitor and the stop rely on.
      recording.microphone = std::move(microphone);
    }

    if (record_system) {
      audio::system::SystemAudioCapture system = make_system_audio(context.services);
      std::expected<void, audio::contract::CaptureError> started;
      if (recording.recovery_dir) {
        // The recording's own file: it stays in the folder after the program's stop,
        // until the job that transcribes it is done with the folder.
        system.keep_output = true;
        started = system.start_to(recording.recovery_dir.path() / recovery::kSystemFile);
      } else {
        started = system.start();
      }
      if (started) {
        recording.system_started_at = common::time::now();
        recording.system_audio = std::move(system);
      } else {
        system_error = started.error().to_string();
        common::log::warn(kTarget, "system audio unavailable, recording mic only: {}", *system_error);
      }
    }

    // Reached without a source when system audio was the only one asked for and failed, which
    // gives its own error text, or when the mode asked for neither, which gives the general one.
    if (!recording.microphone && !recording.system_audio) {
      return refuse(system_error.value_or("no capture source could start"));
    }
    if (recording.recovery_dir && recording.system_started_at) {
      recovery::set_system_started_at(recording.recovery_dir.path(), *recording.system_started_at);
    }
    // Both values are read before the move below, after which `recording` no longer holds its
    // sources.
    system_active = recording.system_audio.has_value();
    identity = identity_of(recording);
    *slot = std::move(recording);
  }

  // Must follow the storing of the recording: a monitor that found the slot still empty at its
  // first tick would end for good.
  spawn_capture_monitor(app, identity);

  if (args.show_subtitles) {
    // The sources as requested, not as started.
    auto subtitles = live_subtitle_commands::start_live_subtitles_internal(context, true, record_mic, record_system);
    if (!subtitles) common::log::warn(kTarget, "could not auto-start live subtitles: {}", subtitles.error());
  }

  json::Json answer = json::Json::object();
  answer["systemAudioActive"] = system_active;
  answer["systemAudioError"] = json::from_optional(system_error);
  return answer;
}

// ---------------------------------------------------------------------------
// Status and the recovery listing

CommandResult get_capture_recording_status(const CaptureContext& context) {
  bool recording = false;
  std::optional<common::time::TimePoint> started;
  {
    auto slot = context.app.state->capture_recording.lock();
    if (*slot) {
      recording = true;
      // The microphone's start wins and the system's stands in for it, so a system-only recording
      // also reports a time under `micStartedAt`.
      started = (*slot)->mic_started_at ? (*slot)->mic_started_at : (*slot)->system_started_at;
    }
  }
  json::Json answer = json::Json::object();
  answer["isRecording"] = recording;
  answer["micStartedAt"] = started ? json::Json(common::time::format_rfc3339(*started)) : json::Json(nullptr);
  return answer;
}

CommandResult get_recoverable_captures(const CaptureContext& context) {
  // The running recording's folder is looked up first and handed on, so the listing can tell it
  // from those left behind.
  auto active = active_recovery_dir(*context.app.state);
  json::Json list = json::Json::array();
  for (const auto& capture : recovery::list_recoverable(active)) list.push_back(json::Json(capture));
  return list;
}

CommandResult discard_recoverable_capture(const CaptureContext& context, const DiscardRecoverableCaptureArgs& args) {
  auto active = active_recovery_dir(*context.app.state);
  auto discarded = recovery::discard(args.id, active);
  if (!discarded) return std::unexpected(discarded.error());
  return json::Json(nullptr);
}

// ---------------------------------------------------------------------------
// Jobs

std::expected<std::string, std::string> stop_capture_recording_into_job(const state::AppHandle& app,
                                                                        state::CaptureRecording recording) {
  // The sources' own files stay in the recovery folder whatever happens below: the
  // job removes the folder once the session is saved, a failure leaves it for recovery.
  // A capture is kept when either source holds audio: a microphone that heard nothing
  // (muted, held by another program, gone before its first sample) leaves the system
  // audio to be stored alone, and the other way round.
  std::optional<AudioInput> mic_audio;
  // Kept instead of returned at once, because whether it is fatal depends on what the system audio
  // yields further down.
  std::optional<std::string> mic_failure;
  if (recording.microphone) {
    auto samples = recording.microphone->stop();
    recording.microphone.reset();
    if (!samples) {
      mic_failure = samples.error().to_string();
    } else if (samples->empty()) {
      mic_failure = audio::contract::CaptureError::not_active().to_string();
    } else {
      // Computed before the samples are moved away. Multiplying first keeps the fraction of a
      // second: at 16000 samples per second, 24000 samples give 1500 ms, where dividing first
      // would give 1000.
      const std::uint64_t duration = samples->size() * 1000 / audio::contract::kSampleRate;
      mic_audio = AudioInput{std::move(*samples), duration};
    }
  }

  std::optional<AudioInput> system_audio;
  std::optional<common::time::TimePoint> system_start = recording.system_started_at;
  if (recording.system_audio) {
    // Asked before the stop and the reset, since the capture object is gone afterwards. The time
    // noted at the start is used when the capture knows no better one.
    if (auto actual = recording.system_audio->actual_start_time()) system_start = actual;
    auto stopped = recording.system_audio->stop();
    recording.system_audio.reset();
    if (stopped) {
      system_audio = std::move(*stopped);
    } else {
      common::log::warn(kTarget, "system audio stop failed: {}", stopped.error().to_string());
    }
  }
  if (mic_failure) {
    // Without anything from the system either, the microphone's failure is the answer.
    if (!system_audio || !system_start) return refuse(std::move(*mic_failure));
    common::log::warn(kTarget, "the microphone recorded nothing, keeping the system audio: {}", *mic_failure);
  }

  // Measured after both sources have stopped and from the start times noted in the recording, not
  // from the corrected `system_start`, which serves the alignment only.
  const std::uint64_t length =
      length_since(recording.mic_started_at, recording.system_started_at, common::time::now());

  std::vector<audio::synchronizer::CapturedSourceAudio> sources;
  if (mic_audio && recording.mic_started_at) {
    sources.push_back({std::move(*mic_audio), recording.mic_started_at, AudioSource::Mic});
  }
  if (system_audio && system_start) sources.push_back({std::move(*system_audio), system_start, AudioSource::System});
  // Happens when no microphone was recorded and the system audio failed to stop properly, leaving
  // neither track.
  if (sources.empty()) return refuse("capture produced no audio");

  auto tracks = align(std::move(sources));
  if (!tracks) return std::unexpected(tracks.error());
  // The folder passes from the recording to the job without being let go in between.
  return start_capture_job(app, std::move(tracks->mic), std::move(tracks->system), length,
                           std::move(recording.recovery_dir));
}

CommandResult stop_capture_recording(const CaptureContext& context) {
  try {
    auto& state = *context.app.state;
    // Takes the recording out of the slot, so stopping the sources and starting the job run
    // without the lock and status calls are not held up.
    std::optional<state::CaptureRecording> recording;
    {
      auto slot = state.capture_recording.lock();
      if (!*slot) return refuse("capture recording is not active");
      // Without a recovery folder (a system-only recording) nothing would keep the
      // audio once a refused job dropped it: such a recording goes on while another
      // job runs. Order: capture_recording, then active_job.
      if (!(*slot)->recovery_dir && job_slot_taken(state)) return refuse(app::jobs::kJobAlreadyRunning);
      recording = std::move(*slot);
      // Moving from an optional leaves it holding an emptied value. Without the reset the slot
      // would still count as active and refuse the next start.
      slot->reset();
    }
    // Called once the slot's lock is released, and before the sources themselves are stopped.
    live_subtitle_commands::stop_live_subtitles_internal(context, true);
    return job_answer(stop_capture_recording_into_job(context.app, std::move(*recording)));
  } catch (const std::exception& error) {
    return refuse(fmt::format("capture stop task failed: {}", error.what()));
  }
}

CommandResult recover_capture(const CaptureContext& context, const RecoverCaptureArgs& args) {
  try {
    auto active = active_recovery_dir(*context.app.state);
    // The take holds the folder from here on, and hands it to the job.
    auto taken = recovery::take(args.id, active);
    if (!taken) return refuse(taken.error());

    // Either track may be missing (a microphone that heard nothing), not both.
    std::vector<audio::synchronizer::CapturedSourceAudio> sources;
    // Each track keeps its own start time, from which the alignment places the two against each
    // other.
    if (taken->mic) sources.push_back({std::move(taken->mic->audio), taken->mic->started_at, AudioSource::Mic});
    if (taken->system) sources.push_back({std::move(taken->system->audio), taken->system->started_at, AudioSource::System});
    auto tracks = align(std::move(sources));
    if (!tracks) return std::unexpected(tracks.error());
    if (!tracks->mic && !tracks->system) return refuse("microphone recording is missing");
    // The length comes from the aligned microphone track; a recovered system track on its own
    // gives 0.
    const std::uint64_t length = tracks->mic ? tracks->mic->duration_ms.value_or(0) : 0;
    // The folder stays until the job has saved the session.
    return job_answer(start_capture_job(context.app, std::move(tracks->mic), std::move(tracks->system), length,
                                        std::move(taken->folder)));
  } catch (const std::exception& error) {
    return refuse(fmt::format("recovery task failed: {}", error.what()));
  }
}

}  // namespace app::capture_commands
