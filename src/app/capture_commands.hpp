// The capture recording: its start with the level monitor and the health check,
// its stop into a capture transcription job, and the recovery of recordings that a
// crash or quit interrupted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/capture_context.hpp"
#include "app/jobs.hpp"
#include "audio/contract.hpp"
#include "state/capture_recording.hpp"

namespace app::capture_commands {

inline constexpr const char* kCaptureLevelEvent = "capture-level";
inline constexpr const char* kCaptureErrorEvent = "capture-error";

struct StartCaptureRecordingArgs {
  std::string mode;  // exactly "mic" or "system", anything else both
  bool show_subtitles = false;
};

struct RecoverCaptureArgs {
  std::string id;
};

struct DiscardRecoverableCaptureArgs {
  std::string id;
};

// -> {"systemAudioActive", "systemAudioError"}. Waits for the sound server and
// spawns the system-audio program: worker pool, holding no lock of the state.
CommandResult start_capture_recording(const CaptureContext& context, const StartCaptureRecordingArgs& args);
// -> the capture job's id. Stops the programs and waits for them: worker pool.
CommandResult stop_capture_recording(const CaptureContext& context);
// -> {"isRecording", "micStartedAt"}. Any thread.
CommandResult get_capture_recording_status(const CaptureContext& context);
// -> the recoverable captures, the running recording's folder left out. Any thread.
CommandResult get_recoverable_captures(const CaptureContext& context);
// -> the capture job's id. Reads the recording from disk: worker pool.
CommandResult recover_capture(const CaptureContext& context, const RecoverCaptureArgs& args);
// -> null. Any thread.
CommandResult discard_recoverable_capture(const CaptureContext& context, const DiscardRecoverableCaptureArgs& args);

// Registers a capture job and starts its thread (the job starters live with the
// other job commands).
using app::jobs::start_capture_job;

// Ends a recording already taken out of the state and starts its job.
std::expected<std::string, std::string> stop_capture_recording_into_job(const state::AppHandle& app,
                                                                        state::CaptureRecording recording);

// The recovery folder of the recording in progress, if any.
std::optional<std::filesystem::path> active_recovery_dir(state::AppState& state);

}  // namespace app::capture_commands
