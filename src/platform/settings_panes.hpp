// The system settings' panels the pages send the user to, and the settings program of
// each desktop that opens them. Linux has no common address for a settings panel:
// the running desktop's own program is started with the panel's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::settings_panes {

enum class Pane {
  Microphone,       // where the input devices are
  Accessibility,
  ScreenRecording,  // system audio is the default output's monitor: the sound panel again
  Translation,      // language and region
};

// "microphone", "accessibility", "screen recording", "translation"
std::string_view pane_name(Pane pane);

// The command line that opens `pane` on the desktop named by `current_desktop` (the
// value of XDG_CURRENT_DESKTOP: names separated by ':', the first known one chosen).
// Desktops whose settings program takes no panel get that program alone; nothing when
// no name is known.
std::optional<std::vector<std::string>> settings_command(Pane pane, std::string_view current_desktop);

}  // namespace platform::settings_panes
