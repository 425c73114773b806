// The configuration packaged with the desktop program: its identity, the two windows
// the shell creates at start, and the content security policy of every page. Fixed at
// build time; nothing changes it while the program runs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace config {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view description;
  std::string_view package_name;
  std::string_view identifier;
};

inline constexpr Identity kIdentity{
    .product_name = "Tallowmere",
    .version = "0.1.2",
    .description = "Local-first voice dictation app",
    .package_name = "tallowmere",
    .identifier = "org.tallowmere.Tallowmere",
};

// The popover "main" and the dictation overlay "overlay", both hidden at start.
std::vector<platform::shell::WindowOptions> configured_windows();

// The policy sent as a response header with every page (config/csp.txt).
std::string_view content_security_policy();

// The default window icon, for every window without an icon of its own: the
// application icon at 32 x 32, as a PNG.
std::span<const std::uint8_t> default_window_icon();

// Origins of our own pages and of local files, as the shell's schemes serve them.
inline constexpr std::string_view kPageScheme = "tallowmere";
inline constexpr std::string_view kPageOrigin = "tallowmere://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

}  // namespace config
