// The system clipboard as text. The GTK implementation does its work on the main
// thread and may be called from any thread: it hands the work over and waits.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::clipboard {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's content with `text` (which may be empty).
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
  // The clipboard's text; an error when it holds none.
  virtual std::expected<std::string, std::string> text() = 0;
};

}  // namespace platform::clipboard
