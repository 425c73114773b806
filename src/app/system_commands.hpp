// Permissions, system settings panes, the login item, the installed programs and
// devices, diagnostics, models and the system-audio queries.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace app::system_commands {

inline constexpr const char* kMicPermissionEvent = "mic-permission";

// The command line that opens the distribution's software centre searching for
// `package`: GNOME Software or KDE's Discover, the one of the running desktop
// (`desktop`, as XDG_CURRENT_DESKTOP gives it) first. Nothing when neither is
// `installed`, or when `package` is not a Debian package name.
std::optional<std::vector<std::string>> software_search_command(
    std::string_view package, std::string_view desktop, const std::function<bool(std::string_view program)>& installed);

// What "open_translation_settings" does, on the worker pool: the pair from the
// captions' language into the subtitle target, and when the system-audio program
// says a package would bring it, that package looked up in the software centre.
// Fails, saying why, when nothing was opened.
std::expected<void, std::string> open_translation_install(App& app);

// "granted" when the sound server answers and offers an input device, else "denied".
std::string mic_permission(App& app);

std::string collect_diagnostics(App& app);

bool is_ffmpeg_available();

// The whole program, children included, ends with `status`; nothing is saved.
void quit(App& app, int status);

}  // namespace app::system_commands
