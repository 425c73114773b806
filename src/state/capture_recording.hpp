// The capture recording in progress: its sources, its recovery folder and when each
// source started. Dropping it drops the captures it still owns.
#pragma once

#include <filesystem>
#include <optional>

#include "audio/capture.hpp"
#include "audio/system.hpp"
#include "common/time.hpp"
#include "recovery/recovery_store.hpp"

namespace state {

struct CaptureRecording {
  std::optional<audio::capture::MicCapture> microphone;  // its own capture, not the dictation microphone
  std::optional<audio::system::SystemAudioCapture> system_audio;
  // Held by the recording, then by its job, so that no listing takes it for an
  // interrupted capture; empty without microphone or when it could not be made.
  recovery::Claim recovery_dir;
  std::optional<common::time::TimePoint> mic_started_at;
  std::optional<common::time::TimePoint> system_started_at;
};

}  // namespace state
