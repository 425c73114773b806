// The global keyboard shortcut: the shortcut texts of the settings ("alt+d",
// "ctrl+shift+space") parsed into modifiers and one key, and the facility that
// grabs them for the whole desktop. The X11 grab lives in platform/desktop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform::shortcut {

enum Modifier : std::uint32_t { Ctrl = 1u << 0, Alt = 1u << 1, Shift = 1u << 2, Super = 1u << 3 };

// One parsed shortcut. Two texts name the same shortcut when their parses are equal
// ("Alt+D" and "alt+d").
struct Accelerator {
  std::uint32_t modifiers = 0;  // Modifier bits
  // A lower-case key token: "a".."z", "0".."9", "space", "backspace", "delete",
  // "enter", "tab", "arrowup", "arrowdown", "arrowleft", "arrowright", or one other
  // character (UTF-8).
  std::string key;
  bool operator==(const Accelerator&) const = default;
};

// Tokens joined by "+", case-insensitive, modifiers in any order ("ctrl"/"control",
// "alt"/"option", "shift", "super"/"meta"/"cmd"/"command"), exactly one key last.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// The canonical text of a parse: modifiers in the order ctrl, alt, shift, super.
std::string to_string(const Accelerator& accelerator);

enum class KeyState { Pressed, Released };
// Runs on the main thread: one Pressed when the shortcut goes down (held keys do not
// repeat it) and one Released when its key comes up.
using Handler = std::function<void(KeyState)>;

// Main thread only.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Grabs the shortcut for the whole desktop. Registering a shortcut that is already
  // registered (under any spelling) replaces its handler and keeps the grab.
  virtual std::expected<void, std::string> register_shortcut(std::string_view text, Handler handler) = 0;
  // Releases the grab; an unknown shortcut is an error.
  virtual std::expected<void, std::string> unregister(std::string_view text) = 0;
};

}  // namespace platform::shortcut
