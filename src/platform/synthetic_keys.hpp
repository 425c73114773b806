// Synthesised key presses for the application that has the keyboard focus, and what
// is known of that application's window. The XTest implementation lives in
// platform/desktop; any thread may call it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::keys {

// The top-level window that has the keyboard focus.
struct FocusedWindow {
  // The two parts of its WM_CLASS ("xterm", "XTerm"); empty when it sets none.
  std::string instance;
  std::string class_name;
  // Whether the program that owns it holds the master side of a pseudo-terminal, as
  // every terminal emulator does for the shell it runs.
  bool holds_pty_master = false;
};

class SyntheticKeys {
 public:
  virtual ~SyntheticKeys() = default;
  // Ctrl+V, after releasing every modifier the user still holds, so that it is not
  // seen as Ctrl+Alt+V while the dictation shortcut's Alt is down.
  virtual std::expected<void, std::string> paste() = 0;
  // The window that key presses would reach now; an error when none would.
  virtual std::expected<FocusedWindow, std::string> focused_window() = 0;
  // Types `text` (printable characters only) as key presses through the current
  // keyboard layout, after releasing the modifiers the user still holds; characters
  // the layout lacks are typed on a spare key mapped for the purpose.
  virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
};

}  // namespace platform::keys
