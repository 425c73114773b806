// One call from a page as the bridge sends it: the JSON text of {"cmd" or "op", "args"}
// (other keys, such as the page's own "id", are ignored). It is read without building
// a document of its arguments, in time linear in its size, so that the shell can read
// any call on a thread of its own; no GTK here, so the rules are tested without a display.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace platform::page_call {

// How deep a call may nest (the call's own object is level 1): as deep as any
// document we read.
inline constexpr std::size_t kMaxDepth = common::json::kMaxDepth;
// Command and operation names are short words; a longer text is no name of ours.
inline constexpr std::size_t kMaxNameBytes = 256;

struct Call {
  enum class Kind { Command, Operation };
  Kind kind = Kind::Command;
  std::string name;
  // The text of the arguments as the page wrote it; empty when absent or null.
  std::string args_json;
};

// The call in `text`, or what is wrong with it: "malformed call: {reason}". An "op"
// key makes it an operation; otherwise it needs a "cmd".
std::expected<Call, std::string> read(std::string_view text);

}  // namespace platform::page_call
