// Which shell operations a page may call: one rule set for the five windows of the
// program, our own pages only. Own commands are outside it (every window may invoke
// them; each command checks its own input).
#pragma once

#include <span>
#include <string_view>

namespace config::access {

// "capture", "main", "overlay", "settings", "subtitle", matched exactly.
std::span<const std::string_view> window_labels();

// Every granted operation by its bridge name ("window:hide", "dialog:open", ...).
std::span<const std::string_view> granted_operations();

// The one answer a page gets for an operation that is not granted to it.
inline constexpr std::string_view kRefusal = "not allowed by the application's access rules";

// True when `label` is one of the five windows, `origin` is our own page origin and
// `operation` is granted.
bool is_granted(std::string_view label, std::string_view origin, std::string_view operation);

// Own commands need our own page origin, whatever the window's label.
bool may_invoke_commands(std::string_view origin);

}  // namespace config::access
