// The accessibility interface: whether we may use it, asking for it, and inserting
// text into the focused editable text of the active window. The AT-SPI
// implementation lives in platform/desktop; any thread may call it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::accessibility {

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether the accessibility interface answers and is switched on.
  virtual bool is_trusted() = 0;
  // Asks for it to be switched on when it is not; answers the flag as it was and
  // does not wait for the change.
  virtual bool request_trust() = 0;
  // Replaces the selection of the focused editable text with `text`, or inserts it
  // at the caret when nothing is selected.
  virtual std::expected<void, std::string> insert_at_focus(std::string_view text) = 0;
  // The role name of the focused object of the active window ("terminal", "entry").
  virtual std::expected<std::string, std::string> focused_role() = 0;
};

}  // namespace platform::accessibility
