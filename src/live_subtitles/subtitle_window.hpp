// The floating subtitle window: how it is built, shown again and placed on the
// monitor under the pointer. Every function runs on the shell's main thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace live_subtitles {

inline constexpr std::string_view kSubtitleWindowLabel = "subtitle";
inline constexpr double kSubtitleWindowWidth = 760;
inline constexpr double kSubtitleWindowHeight = 170;

// Borderless, transparent, above everything, on every workspace, out of the task
// bar and never focusable.
platform::shell::WindowOptions subtitle_window_options();

// Where the window's top-left corner goes, in physical pixels: centred on the monitor
// under the pointer (else the primary one), 80 px above its bottom edge, or 60 px
// below its top for `position` "top". Nothing when there is no monitor at all.
std::optional<platform::shell::PhysicalPosition> subtitle_window_position(
    const std::vector<platform::shell::Monitor>& monitors, const std::optional<platform::shell::Monitor>& primary,
    const std::optional<platform::shell::PhysicalPosition>& pointer, std::string_view position);

// Moves an existing window there; failures are ignored.
void position_subtitle_window(platform::shell::Shell& shell, std::string_view position);
// Keeps the window above full-screen windows too (the stand-in for a window level).
void apply_subtitle_overlay_behavior(platform::shell::Shell& shell);

// Shows the window where the settings want it, building it first when it does not
// exist: "could not open subtitle window: {}" when that fails.
std::expected<void, std::string> open_subtitle_window(platform::shell::Shell& shell, std::string_view position);
// Closes it when it exists; failures are ignored.
void close_subtitle_window(platform::shell::Shell& shell);

}  // namespace live_subtitles
