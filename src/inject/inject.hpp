// Text delivery: the dictated text goes to the clipboard and, when automatic pasting
// is on and the accessibility interface may be used, into the focused application:
// inserted through the accessibility interface, or else typed as key presses into a
// terminal (which reads Ctrl+V as a key of its own) and pasted with Ctrl+V anywhere
// else.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/accessibility.hpp"
#include "platform/clipboard.hpp"
#include "platform/synthetic_keys.hpp"

namespace inject {

// The desktop services a delivery uses; the module keeps no state of its own.
struct Platform {
  std::shared_ptr<platform::clipboard::Clipboard> clipboard;
  std::shared_ptr<platform::accessibility::Accessibility> accessibility;
  std::shared_ptr<platform::keys::SyntheticKeys> keys;
};

// `Pasted`: the text reached the focused application (inserted, typed or pasted).
enum class DeliveryOutcome { Pasted, CopiedToClipboard };

struct InjectError {
  enum class Kind { Clipboard };
  Kind kind = Kind::Clipboard;
  std::string detail;
  // "clipboard error: {}"
  std::string to_string() const;
};

// Runs on the dictation's transcription thread with no lock of the state held.
std::expected<DeliveryOutcome, InjectError> deliver_text(const Platform& platform, std::string_view text,
                                                         bool auto_paste);

namespace fallback {
std::expected<void, std::string> copy_to_clipboard(const Platform& platform, std::string_view text);
}

// The trust check and request, also behind the status and permission commands.
namespace accessibility {
bool is_trusted(const Platform& platform);
bool request_trust(const Platform& platform);
}  // namespace accessibility

namespace ax_insert {
std::expected<void, std::string> insert_at_focus(const Platform& platform, std::string_view text);
}

namespace paste {
std::expected<void, std::string> synthesize_paste(const Platform& platform);
}

namespace terminal {
// Whether the focused window is a terminal emulator's: its WM_CLASS names one, its
// program holds a pseudo-terminal's master side, or its focused accessible object has
// the role "terminal".
bool is_terminal(const platform::keys::FocusedWindow& window, std::string_view accessible_role);
}  // namespace terminal

namespace typing {
// What may be typed into a terminal of `text`: line breaks and tabs become spaces
// (a typed Return would run the line), other control characters are left out, and
// bytes that are not UTF-8 become U+FFFD.
std::string printable(std::string_view text);
std::expected<void, std::string> type_text(const Platform& platform, std::string_view text);
}  // namespace typing

}  // namespace inject
