// The diagnostics text for support: version, system, the settings that matter and the
// end of the log file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "settings/settings.hpp"

namespace app::diagnostics {

inline constexpr std::size_t kLogTailLines = 200;

// The PRETTY_NAME of an os-release file (else NAME and VERSION), unquoted; nothing
// when the file is missing or names no system.
std::optional<std::string> read_os_release(const std::filesystem::path& path = "/etc/os-release");

// "{system} ({architecture})"; without a system name "linux ({architecture})".
std::string os_text(const std::optional<std::string>& system_name);

// The architecture this program was built for: "x86_64", "aarch64", ...
std::string_view architecture_name();

// The last `kLogTailLines` lines of the log file joined by "\n" (CR before LF dropped,
// no empty line for a final LF); "(no log file at {})" when it cannot be read as UTF-8;
// "(log file location unavailable)" without a path.
std::string log_tail(const std::optional<std::filesystem::path>& log_file);

// The whole text; lines joined by "\n", no line feed after the log part.
std::string diagnostics_text(const settings::AppSettings& settings, std::string_view version,
                             std::string_view os, std::string_view log_part);

}  // namespace app::diagnostics
