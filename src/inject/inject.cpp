// Delivering a dictated text.
#include "inject/inject.hpp"

#include "common/log.hpp"

namespace inject {
namespace {
// Copies the text to the clipboard first, then tries up to two ways of getting it into the focused
// application. The small wrappers turn a null service pointer into an error, or into false for the
// trust calls, so deliver_text needs no null checks. Only a failed copy is returned as an error;
// later failures are logged and at worst lower the outcome to CopiedToClipboard.
constexpr std::string_view kTarget = "tallowmere_lib::inject";
}

std::string InjectError::to_string() const { return "clipboard error: " + detail; }

namespace fallback {
std::expected<void, std::string> copy_to_clipboard(const Platform& platform, std::string_view text) {
  if (!platform.clipboard) return std::unexpected(std::string("no clipboard is available"));
  return platform.clipboard->set_text(text);
}
}  // namespace fallback

namespace accessibility {
bool is_trusted(const Platform& platform) { return platform.accessibility && platform.accessibility->is_trusted(); }
bool request_trust(const Platform& platform) {
  return platform.accessibility && platform.accessibility->request_trust();
}
}  // namespace accessibility

namespace ax_insert {
std::expected<void, std::string> insert_at_focus(const Platform& platform, std::string_view text) {
  if (!platform.accessibility) return std::unexpected(std::string("no accessibility interface is available"));
  return platform.accessibility->insert_at_focus(text);
}
}  // namespace ax_insert

namespace paste {
std::expected<void, std::string> synthesize_paste(const Platform& platform) {
  if (!platform.keys) return std::unexpected(std::string("no synthetic keyboard is available"));
  return platform.keys->paste();
}
}  // namespace paste

std::expected<DeliveryOutcome, InjectError> deliver_text(const Platform& platform, std::string_view text,
                                                         bool auto_paste) {
  // The copy has to come first: synthesize_paste is given no text, so it depends on what the
  // clipboard holds, and so does the CopiedToClipboard outcome below.
  if (auto copied = fallback::copy_to_clipboard(platform, text); !copied) {
    return std::unexpected(InjectError{InjectError::Kind::Clipboard, copied.error()});
  }
  // Without automatic pasting the trust check is not made at all.
  if (!auto_paste || !accessibility::is_trusted(platform)) return DeliveryOutcome::CopiedToClipboard;
  auto inserted = ax_insert::insert_at_focus(platform, text);
  // Insertion succeeded, so the paste must not run as well, or the text could arrive twice.
  if (inserted) return DeliveryOutcome::Pasted;
  common::log::warn(kTarget, "AX insertion failed, falling back to paste: {}", inserted.error());
  auto pasted = paste::synthesize_paste(platform);
  if (pasted) return DeliveryOutcome::Pasted;
  common::log::warn(kTarget, "auto-paste failed, falling back to clipboard: {}", pasted.error());
  // Still a success for the caller: the first step put the text on the clipboard.
  return DeliveryOutcome::CopiedToClipboard;
}

}  // namespace inject
