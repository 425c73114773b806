// The program's windows and its tray: the popover under the tray icon, the capture
// and settings windows created on first use, and the tray's menu and click handlers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "hotkey/hotkey.hpp"
#include "platform/shell.hpp"

namespace app::windows {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view CAPTURE_WINDOW = "capture";
inline constexpr std::string_view SETTINGS_WINDOW = "settings";
inline constexpr std::string_view TRAY_ID = "main-tray";
inline constexpr std::string_view TRAY_TOOLTIP = hotkey::IDLE_TRAY_TOOLTIP;

// "history" and "import" stay as they are; anything else becomes "capture".
std::string normalize_view(std::string_view view);

// Every function below runs on the main thread.
void show_popover(platform::shell::Shell& shell);
// x and y: the tray click in physical pixels.
void toggle_popover(platform::shell::Shell& shell, double x, double y);
std::expected<void, std::string> show_capture_window(platform::shell::Shell& shell, std::string_view view);
std::expected<void, std::string> show_settings_window(platform::shell::Shell& shell);

void handle_tray_menu_item(platform::shell::Shell& shell, std::string_view item_id);
void handle_tray_click(platform::shell::Shell& shell, const platform::shell::TrayEvent& event);

// The tray icon "main-tray" with its four menu items and both handlers. The shell
// must outlive the tray (it owns it).
std::expected<void, std::string> build_tray(platform::shell::Shell& shell, std::vector<std::uint8_t> icon_png);

}  // namespace app::windows
