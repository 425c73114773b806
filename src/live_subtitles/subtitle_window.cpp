// Building, showing and placing the subtitle window through the shell.
#include "live_subtitles/subtitle_window.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace live_subtitles {

namespace shell = platform::shell;

namespace {

// Both margins are added after scaling and are not scaled themselves, so on a monitor with scale 2
// the gap spans half as many logical units as at scale 1.
constexpr std::int32_t kBottomMargin = 80;
constexpr std::int32_t kTopMargin = 60;

}  // namespace

// The label set here is the handle by which the other functions in this file find, move, show and
// close the window, so it must stay the same constant they use.
shell::WindowOptions subtitle_window_options() {
  shell::WindowOptions options;
  options.label = std::string(kSubtitleWindowLabel);
  options.url = "subtitle.html";
  options.title = "";
  options.width = kSubtitleWindowWidth;
  options.height = kSubtitleWindowHeight;
  options.resizable = false;
  options.decorations = false;
  options.transparent = true;
  options.always_on_top = true;
  options.focusable = false;
  options.skip_taskbar = true;
  options.sticky = true;
  options.shadow = false;
  options.visible = true;
  return options;
}

std::optional<shell::PhysicalPosition> subtitle_window_position(const std::vector<shell::Monitor>& monitors,
                                                                const std::optional<shell::Monitor>& primary,
                                                                const std::optional<shell::PhysicalPosition>& pointer,
                                                                std::string_view position) {
  std::optional<shell::Monitor> monitor;
  if (pointer) {
    // The first monitor that contains the pointer wins. A pointer that lies on none of them is
    // treated like no pointer and leads to the primary monitor.
    for (const auto& candidate : monitors) {
      if (shell::contains(candidate, *pointer)) {
        monitor = candidate;
        break;
      }
    }
  }
  if (!monitor) monitor = primary;
  if (!monitor) return std::nullopt;
  // The shell cannot tell a window's outer size; this window has no frame and a
  // fixed size, so its physical size is its logical size times the monitor's scale.
  const auto w = static_cast<std::int32_t>(std::lround(kSubtitleWindowWidth * monitor->scale_factor));
  const auto h = static_cast<std::int32_t>(std::lround(kSubtitleWindowHeight * monitor->scale_factor));
  const auto mw = static_cast<std::int32_t>(monitor->width);
  const auto mh = static_cast<std::int32_t>(monitor->height);
  // On a 1920x1080 monitor at 0,0 with scale 1 this gives x = (1920 - 760) / 2 = 580 and y = 1080
  // - 170 - 80 = 830, or y = 60 for "top". Adding the monitor's own origin keeps the result right
  // on a second screen. The arithmetic is signed, so a window wider than the monitor overhangs on
  // both sides.
  const std::int32_t x = monitor->x + (mw - w) / 2;
  std::int32_t y = monitor->y + mh - h - kBottomMargin;
  // Any other text, including an empty one, keeps the bottom placement.
  if (position == "top") y = monitor->y + kTopMargin;
  return shell::PhysicalPosition{static_cast<double>(x), static_cast<double>(y)};
}

void position_subtitle_window(shell::Shell& shell, std::string_view position) {
  auto target = subtitle_window_position(shell.monitors(), shell.primary_monitor(), shell.pointer_position(), position);
  if (target) (void)shell.set_window_position(kSubtitleWindowLabel, *target);
}

void apply_subtitle_overlay_behavior(shell::Shell& shell) {
  (void)shell.set_window_always_on_top(kSubtitleWindowLabel, true);
}

std::expected<void, std::string> open_subtitle_window(shell::Shell& shell, std::string_view position) {
  if (shell.has_window(kSubtitleWindowLabel)) {
    // The window is moved before it is shown, so it does not appear first at its old place. The
    // creation options are not applied again here.
    position_subtitle_window(shell, position);
    (void)shell.show_window(kSubtitleWindowLabel);
    return {};
  }
  auto created = shell.create_window(subtitle_window_options());
  if (!created) return std::unexpected(fmt::format("could not open subtitle window: {}", created.error()));
  // Both calls address the window by its label, so they must follow the creation. Their failures
  // are dropped: success means that the window exists, not that it was placed.
  apply_subtitle_overlay_behavior(shell);
  position_subtitle_window(shell, position);
  return {};
}

void close_subtitle_window(shell::Shell& shell) {
  if (shell.has_window(kSubtitleWindowLabel)) (void)shell.close_window(kSubtitleWindowLabel);
}

}  // namespace live_subtitles
