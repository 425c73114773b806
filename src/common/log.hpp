// The logging facade. Lines carry a target naming their module
// ("tallowmere_lib::settings"). Nothing is written until a program installs sinks:
// the desktop app logs to standard output and its log file; the command-line
// program installs none, so the core's lines are dropped there.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common::log {

enum class Level { Error, Warn, Info };

std::string_view level_name(Level level);

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Adds a sink; the returned id removes it again.
int add_sink(Sink sink);
void remove_sink(int id);

// Logs at Info and above to standard output and to `file` (folders created).
void install_desktop_logging(const std::filesystem::path& file);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace common::log
