// What the capture and live-subtitle commands reach: the application's state and
// events, the shell for the subtitle window, and the programs and devices they use.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture.hpp"
#include "common/json.hpp"
#include "platform/shell.hpp"
#include "state/app_state.hpp"

namespace app {

// What a command answers: its JSON value, or the text shown to the user.
using CommandResult = std::expected<common::json::Json, std::string>;

// What a command's "mode" ("mic", "system", or anything else for both) asks to hear.
inline bool wants_mic(std::string_view mode) { return mode != "system"; }
inline bool wants_system(std::string_view mode) { return mode != "mic"; }

struct CaptureServices {
  // The system-audio program, for recordings and live subtitles; absent: the one
  // next to the executable.
  std::optional<std::filesystem::path> system_audio_program;
  // Makes a recording's own microphone capture; absent: one on the system's audio host.
  std::function<audio::capture::MicCapture()> make_microphone;
};

struct CaptureContext {
  state::AppHandle app;
  // Lives as long as the process; used on its main thread only (through post/call).
  platform::shell::Shell& shell;
  CaptureServices services = {};
};

}  // namespace app
