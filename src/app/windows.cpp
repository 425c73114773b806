// Showing, placing and creating the program's windows; the tray's menu and clicks.
#include "app/windows.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "hotkey/tray_images.hpp"

namespace app::windows {
namespace {

using platform::shell::Shell;

// Turns tray clicks and menu choices into actions on the program's windows, working through the
// Shell it is handed and keeping no state of its own. build_tray registers two callbacks: menu
// items go to handle_tray_menu_item and clicks to handle_tray_click. The capture and settings
// windows are created on first use and raised afterwards, while the main window is only shown,
// hidden or moved when it already exists. Creation errors return to the caller, or are logged when
// the request came from the menu.
constexpr std::string_view kLogTarget = "tallowmere_lib::windows";

// Unminimising and showing come before focusing, since a window that is not on screen cannot
// usefully take the focus.
void raise_existing(Shell& shell, std::string_view label) {
  // Requests to an existing window never fail for the caller.
  (void)shell.unminimize_window(label);
  (void)shell.show_window(label);
  (void)shell.focus_window(label);
}

// For menu actions, which have no caller to hand an error to.
void log_failure(const std::expected<void, std::string>& result) {
  if (!result) common::log::error(kLogTarget, "{}", result.error());
}

}  // namespace

// Maps unknown, empty or differently capitalised names to "capture". Only three fixed words can
// result, so show_capture_window can put the result into a URL without escaping.
std::string normalize_view(std::string_view view) {
  if (view == "history" || view == "import") return std::string(view);
  return "capture";
}

void show_popover(Shell& shell) {
  if (!shell.has_window(MAIN_WINDOW)) return;
  (void)shell.show_window(MAIN_WINDOW);
  (void)shell.focus_window(MAIN_WINDOW);
}

// Hides the main window when it is visible, otherwise places it near the click and shows it. If
// visibility cannot be determined, the window is treated as hidden and shown.
void toggle_popover(Shell& shell, double x, double y) {
  if (!shell.has_window(MAIN_WINDOW)) return;
  const auto visible = shell.is_window_visible(MAIN_WINDOW);
  if (visible && *visible) {
    (void)shell.hide_window(MAIN_WINDOW);
    return;
  }
  // Shifts the window 160 left of the click and 5 below it, without going past the left edge at 0:
  // a click at (1000, 20) gives (840, 25), one at (100, 20) gives (0, 25).
  const auto left = platform::shell::to_i32_saturating(std::max(x - 160.0, 0.0));
  const auto top = platform::shell::to_i32_saturating(y + 5.0);
  (void)shell.set_window_position(MAIN_WINDOW, {static_cast<double>(left), static_cast<double>(top)});
  // Shown only after it was moved, so that it does not appear at its old place first.
  show_popover(shell);
}

// An open window is told the view by an event and keeps its page; a new one gets it in the URL, as
// its page is not yet there to hear an event.
std::expected<void, std::string> show_capture_window(Shell& shell, std::string_view view) {
  const auto normalized = normalize_view(view);
  if (shell.has_window(CAPTURE_WINDOW)) {
    // Every page hears the view change; only the capture page listens for it.
    shell.emit("capture:set-view", common::json::Json(normalized));
    raise_existing(shell, CAPTURE_WINDOW);
    return {};
  }
  platform::shell::WindowOptions options;
  options.label = CAPTURE_WINDOW;
  options.url = "capture.html?view=" + normalized;
  options.title = "Tallowmere";
  options.width = 800;
  options.height = 600;
  options.min_width = 560;
  options.min_height = 420;
  if (auto created = shell.create_window(options); !created) {
    return std::unexpected(fmt::format("could not open capture window: {}", created.error()));
  }
  return {};
}

std::expected<void, std::string> show_settings_window(Shell& shell) {
  if (shell.has_window(SETTINGS_WINDOW)) {
    raise_existing(shell, SETTINGS_WINDOW);
    return {};
  }
  platform::shell::WindowOptions options;
  options.label = SETTINGS_WINDOW;
  options.url = "settings.html";
  options.title = "Tallowmere Settings";
  options.width = 520;
  options.height = 560;
  options.min_width = 440;
  options.min_height = 400;
  if (auto created = shell.create_window(options); !created) {
    return std::unexpected(fmt::format("could not open settings window: {}", created.error()));
  }
  return {};
}

// The ids must match those build_tray puts in the menu; an unknown id does nothing.
void handle_tray_menu_item(Shell& shell, std::string_view item_id) {
  if (item_id == "start-capture") {
    log_failure(show_capture_window(shell, "capture"));
  } else if (item_id == "import-file") {
    log_failure(show_capture_window(shell, "import"));
  } else if (item_id == "settings") {
    log_failure(show_settings_window(shell));
  } else if (item_id == "open") {
    show_popover(shell);
  } else if (item_id == "quit") {
    shell.exit(0);
  }
}

void handle_tray_click(Shell& shell, const platform::shell::TrayEvent& event) {
  using platform::shell::TrayEvent;
  if (event.kind != TrayEvent::Kind::Click) return;
  // Acts on the release alone, so that one press and release toggles the window once, not twice.
  if (event.button != platform::shell::MouseButton::Left || event.state != platform::shell::ButtonState::Up) return;
  toggle_popover(shell, event.position.x, event.position.y);
}

// The callbacks hold the shell by reference, so it must outlive the tray.
std::expected<void, std::string> build_tray(Shell& shell, std::vector<std::uint8_t> icon_png) {
  platform::shell::TraySpec spec;
  spec.id = TRAY_ID;
  spec.icon_png = std::move(icon_png);
  spec.icon_is_template = true;
  namespace images = hotkey::tray_images;
  for (const auto& [png, name] : {std::pair{images::idle(), images::kIdleIconName},
                                  std::pair{images::recording(), images::kRecordingIconName},
                                  std::pair{images::transcribing(), images::kTranscribingIconName}}) {
    spec.symbolic_icons.push_back({{png.begin(), png.end()}, std::string(name)});
  }
  spec.tooltip = TRAY_TOOLTIP;
  spec.menu = {
      {"start-capture", "Start Capture…"},
      {"import-file", "Import File…"},
      {"settings", "Settings…"},
      {"quit", "Quit Tallowmere"},
  };
  // Leaves the left click free to toggle the main window through on_tray_event.
  spec.menu_on_left_click = false;
  spec.on_menu_item = [&shell](std::string_view id) { handle_tray_menu_item(shell, id); };
  spec.on_tray_event = [&shell](const platform::shell::TrayEvent& event) { handle_tray_click(shell, event); };
  return shell.create_tray(std::move(spec));
}

}  // namespace app::windows
