// Permissions, system settings panes, the login item, the installed programs and
// devices, diagnostics, models and the system-audio queries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace app::system_commands {

inline constexpr const char* kMicPermissionEvent = "mic-permission";

// "granted" when the sound server answers and offers an input device, else "denied".
std::string mic_permission(App& app);

std::string collect_diagnostics(App& app);

bool is_ffmpeg_available();

// The whole program, children included, ends with `status`; nothing is saved.
void quit(App& app, int status);

}  // namespace app::system_commands
