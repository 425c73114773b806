// Delivering a dictated text.
#include "inject/inject.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace inject {
namespace {
constexpr std::string_view kTarget = "tallowmere_lib::inject";

// WM_CLASS names (either part, compared without case) of the terminal emulators that
// Debian and the common desktops ship whose names do not say so; any class containing
// "term" or "rxvt" (XTerm, URxvt, Gnome-terminal, qterminal...) counts as well, and so
// does any program holding a pseudo-terminal.
constexpr std::array<std::string_view, 20> kTerminalClasses{
    "alacritty", "blackbox", "contour", "foot",  "footclient",  "ghostty", "guake",
    "hyper",     "kgx",      "kitty",   "konsole", "org.gnome.console", "sakura", "st",
    "st-256color", "tabby",  "tilda",   "tilix", "yakuake", "zutty",
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool listed(std::string_view name) { return std::ranges::find(kTerminalClasses, lower(name)) != kTerminalClasses.end(); }

// Only the class part: a browser names its application windows' instance after the
// page ("crx_..." or the address), which may well contain "term".
bool class_says_terminal(std::string_view name) {
  const auto folded = lower(name);
  return folded.find("term") != std::string::npos || folded.find("rxvt") != std::string::npos;
}

std::string window_name(const platform::keys::FocusedWindow& window) {
  if (!window.class_name.empty()) return window.class_name;
  if (!window.instance.empty()) return window.instance;
  return "a window without a class";
}

}  // namespace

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

namespace terminal {
bool is_terminal(const platform::keys::FocusedWindow& window, std::string_view accessible_role) {
  return window.holds_pty_master || listed(window.instance) || listed(window.class_name) ||
         class_says_terminal(window.class_name) || accessible_role == "terminal";
}
}  // namespace terminal

namespace typing {
std::string printable(std::string_view text) {
  const std::u32string chars = common::utf8::decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    const bool line_break = c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 ||
                            c == 0x2029;
    if (line_break || c == U'\t') {
      // A CR LF pair is one break.
      if (!(c == U'\n' && i > 0 && chars[i - 1] == U'\r')) out += ' ';
    } else if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)) {
      common::utf8::append(out, c);
    }
  }
  return out;
}

std::expected<void, std::string> type_text(const Platform& platform, std::string_view text) {
  if (!platform.keys) return std::unexpected(std::string("no synthetic keyboard is available"));
  return platform.keys->type_text(printable(text));
}
}  // namespace typing

std::expected<DeliveryOutcome, InjectError> deliver_text(const Platform& platform, std::string_view text,
                                                         bool auto_paste) {
  if (auto copied = fallback::copy_to_clipboard(platform, text); !copied) {
    return std::unexpected(InjectError{InjectError::Kind::Clipboard, copied.error()});
  }
  // Without automatic pasting the trust check is not made at all.
  if (!auto_paste || !accessibility::is_trusted(platform)) return DeliveryOutcome::CopiedToClipboard;
  auto inserted = ax_insert::insert_at_focus(platform, text);
  if (inserted) {
    common::log::info(kTarget, "text inserted through accessibility");
    return DeliveryOutcome::Pasted;
  }

  // Keys go to the window with the keyboard focus; with none, they would be lost.
  std::expected<platform::keys::FocusedWindow, std::string> window =
      std::unexpected(std::string("no synthetic keyboard is available"));
  if (platform.keys) window = platform.keys->focused_window();
  if (!window) {
    common::log::warn(kTarget, "AX insertion failed, falling back to paste: {}", inserted.error());
    common::log::warn(kTarget, "auto-paste failed, falling back to clipboard: {}", window.error());
    return DeliveryOutcome::CopiedToClipboard;
  }
  // The role costs another walk of the accessibility tree: asked only when the window
  // itself does not tell and the insertion found a focused object.
  bool typing = terminal::is_terminal(*window, "");
  if (!typing && platform.accessibility && !inserted.error().starts_with("no focused UI element")) {
    auto role = platform.accessibility->focused_role();
    typing = role && terminal::is_terminal(*window, *role);
  }

  // A terminal reads Ctrl+V as "insert the next key literally", and terminals agree
  // on no paste key: the text is typed instead.
  if (typing) {
    common::log::warn(kTarget, "AX insertion failed, falling back to typing: {}", inserted.error());
    auto typed = typing::type_text(platform, text);
    if (typed) {
      common::log::info(kTarget, "text typed into the terminal {}", window_name(*window));
      return DeliveryOutcome::Pasted;
    }
    common::log::warn(kTarget, "typing failed, falling back to clipboard: {}", typed.error());
    return DeliveryOutcome::CopiedToClipboard;
  }
  common::log::warn(kTarget, "AX insertion failed, falling back to paste: {}", inserted.error());
  auto pasted = paste::synthesize_paste(platform);
  if (pasted) {
    common::log::info(kTarget, "text pasted with Ctrl+V into {}", window_name(*window));
    return DeliveryOutcome::Pasted;
  }
  common::log::warn(kTarget, "auto-paste failed, falling back to clipboard: {}", pasted.error());
  return DeliveryOutcome::CopiedToClipboard;
}

}  // namespace inject
