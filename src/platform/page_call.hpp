// One call from a page as the bridge sends it: the JSON text of {"cmd" or "op", "args"}
// (other keys, such as the page's own "id", are ignored), in one message or, when
// long, in parts. It is read without building a document of its arguments, in time
// linear in its size, so that the shell can read any call on a thread of its own; no
// GTK here, so the rules are tested without a display.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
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

// The longest message, in the page's characters (UTF-16 code units). Copying a
// message out of the page's string is the one thing the main thread does with it, at
// about 10 ns a character: a longer call comes in parts, each a message of its own.
// The bridge script splits long calls by the same number.
inline constexpr std::size_t kMaxMessageLength = 1u << 18;
// How many long calls of one window may be half received at once; a page that left
// one unfinished (it was reloaded) loses its oldest when it starts another.
inline constexpr std::size_t kOpenLongCalls = 8;

// What the long calls of one window may hold while they are received.
struct LongCallLimits {
  // The text of all its unfinished calls together, in bytes: room for a whole file
  // sent as bytes, while a page that sends parts and never ends them runs out.
  std::size_t max_held_bytes = 256u << 20;
  // A call none of whose parts came for this long is dropped: its page is gone or
  // stopped sending (an honest one sends its next part as soon as one is taken).
  std::chrono::milliseconds idle_limit = std::chrono::seconds(60);
};

// A part of a long call: "\x01{call}:{index}\n{text}" with more parts to come,
// "\x02{call}:{index}\n{text}" for the last one; `call` numbers the long calls of a
// page, `index` counts its parts from 0.
bool is_part(std::string_view message);

// The long calls of the windows being received in parts. Not thread-safe: the shell's
// reader thread alone uses it.
class LongCalls {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LongCalls(LongCallLimits limits = {}) : limits_(limits) {}

  // The whole text of the call when `part` is its last part, nothing while more are
  // to come, or what is wrong ("malformed call: ...", or why the call was dropped; a
  // part that would hold the window's calls beyond their bound drops its call).
  std::expected<std::optional<std::string>, std::string> add(std::string_view window, std::string_view part,
                                                             Clock::time_point now = Clock::now());

  // Drops the calls whose parts stopped arriving by `now`; answers when the next
  // open call would be due, or nothing while none is open.
  std::optional<Clock::time_point> expire(Clock::time_point now = Clock::now());

  // The bytes the unfinished calls of `window` hold.
  std::size_t held_bytes(std::string_view window) const;

  const LongCallLimits& limits() const { return limits_; }

 private:
  struct Partial {
    std::uint64_t call = 0;
    std::uint64_t next_index = 0;
    std::string text;
    Clock::time_point last_part{};
  };
  // A call that was dropped, so that a part of it that still comes is told why.
  struct Dropped {
    std::uint64_t call = 0;
    std::string why;
  };
  struct Window {
    std::deque<Partial> open;  // oldest first
    std::size_t held = 0;
    std::deque<Dropped> dropped;  // the latest few, oldest first
  };

  static void remember(Window& window, std::uint64_t call, std::string why);
  static void drop(Window& window, std::deque<Partial>::iterator partial, std::string why);

  LongCallLimits limits_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace platform::page_call
