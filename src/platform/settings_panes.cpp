// Which settings program, with which panel, each desktop opens for a pane.
#include "platform/settings_panes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ranges>

namespace platform::settings_panes {
namespace {

struct Desktop {
  std::string_view name;     // as XDG_CURRENT_DESKTOP gives it
  std::string_view program;  // the desktop's settings program
  // The panel argument per pane, in the order of Pane; empty when the program takes none.
  std::array<std::string_view, 4> panels;
};

// GNOME's panels as gnome-control-center 43 names them, KDE's modules as Plasma 5.27's
// systemsettings does. Neither desktop gives an ordinary program a microphone or a
// screen-recording switch: what decides them here is the sound server's devices.
constexpr std::array<Desktop, 6> kDesktops{{
    {"GNOME", "gnome-control-center", {"sound", "universal-access", "sound", "region"}},
    {"KDE", "systemsettings", {"kcm_pulseaudio", "kcmaccess", "kcm_pulseaudio", "kcm_regionandlang"}},
    {"XFCE", "xfce4-settings-manager", {}},
    {"MATE", "mate-control-center", {}},
    {"X-Cinnamon", "cinnamon-settings", {}},
    {"LXQt", "lxqt-config", {}},
}};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

std::string_view pane_name(Pane pane) {
  switch (pane) {
    case Pane::Microphone: return "microphone";
    case Pane::Accessibility: return "accessibility";
    case Pane::ScreenRecording: return "screen recording";
    case Pane::Translation: return "translation";
  }
  return "?";
}

std::optional<std::vector<std::string>> settings_command(Pane pane, std::string_view current_desktop) {
  for (const auto part : current_desktop | std::views::split(':')) {
    const std::string_view name(part.begin(), part.end());
    for (const auto& desktop : kDesktops) {
      if (!same_name(name, desktop.name)) continue;
      std::vector<std::string> argv{std::string(desktop.program)};
      const auto panel = desktop.panels[static_cast<std::size_t>(pane)];
      if (!panel.empty()) argv.emplace_back(panel);
      return argv;
    }
  }
  return std::nullopt;
}

}  // namespace platform::settings_panes
