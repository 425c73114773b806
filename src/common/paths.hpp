// Where Tallowmere keeps its files on Linux, and where the running program lives.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace common::paths {

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config; none when
// neither is set (each caller has its own fallback).
std::optional<std::filesystem::path> config_home();

// The one product folder for settings, history, models, recovery and cli-capture:
// $XDG_CONFIG_HOME/Tallowmere, else $HOME/.config/Tallowmere, else ".".
std::filesystem::path product_dir();

// Where the app and the CLI keep the records of their temporary files:
// <product folder>/temporaries.
std::filesystem::path temp_record_dir();

// The log folder: $XDG_STATE_HOME/org.tallowmere.Tallowmere/logs, else
// $HOME/.local/state/org.tallowmere.Tallowmere/logs.
std::filesystem::path log_dir();

// The desktop program's log: <log folder>/Tallowmere.log.
std::filesystem::path log_file();

// The temporary folder (honours TMPDIR).
std::filesystem::path temp_dir();

// The running executable, resolved through /proc/self/exe.
std::expected<std::filesystem::path, std::string> current_executable();

inline constexpr const char* kApplicationId = "org.tallowmere.Tallowmere";
inline constexpr const char* kProductName = "Tallowmere";

}  // namespace common::paths
