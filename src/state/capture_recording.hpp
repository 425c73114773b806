// The capture recording in progress: its sources, its recovery folder and when each
// source started. Dropping it drops the captures it still owns.
#pragma once

#include <filesystem>
#include <optional>

#include "audio/capture.hpp"
#include "audio/system.hpp"
#include "common/time.hpp"

namespace state {

struct CaptureRecording {
  std::optional<audio::capture::MicCapture> microphone;  // its own capture, not the dictation microphone
  std::optional<audio::system::SystemAudioCapture> system_audio;
  std::optional<std::filesystem::path> recovery_dir;  // absent without microphone or when it could not be made
  std::optional<common::time::TimePoint> mic_started_at;
  std::optional<common::time::TimePoint> system_started_at;
};

}  // namespace state
