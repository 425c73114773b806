// Display-less stand-ins for the services dictation uses: the global shortcut, the
// clipboard, the accessibility interface, synthetic keys and the sound player. Each
// records what it was asked and can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/clipboard.hpp"
#include "platform/shortcut.hpp"
#include "platform/sound.hpp"
#include "platform/synthetic_keys.hpp"

namespace platform::fake {

class FakeShortcuts final : public shortcut::GlobalShortcuts {
 public:
  std::expected<void, std::string> register_shortcut(std::string_view text, shortcut::Handler handler) override;
  std::expected<void, std::string> unregister(std::string_view text) override;

  // --- For tests ----------------------------------------------------------------
  // Registering `text` (any spelling) fails with `message` until cleared.
  void refuse(std::string_view text, std::string message);
  // The next unregister fails with `message` (once).
  void fail_next_unregister(std::string message);
  // Canonical texts of the grabbed shortcuts, in order.
  std::vector<std::string> grabbed() const;
  // Runs the handler as the desktop would on the main thread; false when not grabbed.
  bool press(std::string_view text);
  bool release(std::string_view text);

 private:
  bool deliver(std::string_view text, shortcut::KeyState state);
  mutable std::mutex mutex_;
  std::map<std::string, shortcut::Handler> grabs_;
  std::map<std::string, std::string> refused_;
  std::optional<std::string> fail_unregister_;
};

class FakeClipboard final : public clipboard::Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override;
  std::expected<std::string, std::string> text() override;

  std::optional<std::string> fail_with;
  int writes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  int writes_ = 0;
};

class FakeAccessibility final : public accessibility::Accessibility {
 public:
  bool is_trusted() override;
  bool request_trust() override;
  std::expected<void, std::string> insert_at_focus(std::string_view text) override;
  std::expected<std::string, std::string> focused_role() override;

  bool trusted = true;
  std::optional<std::string> insert_error;
  // The focused object's role, or the failure to find one.
  std::expected<std::string, std::string> role = std::string("entry");
  // What was asked, in order: "is_trusted", "request_trust", "insert:<text>",
  // "focused_role".
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeKeys final : public keys::SyntheticKeys {
 public:
  std::expected<void, std::string> paste() override;
  std::expected<keys::FocusedWindow, std::string> focused_window() override;
  std::expected<void, std::string> type_text(std::string_view text) override;

  std::optional<std::string> paste_error;
  std::optional<std::string> type_error;
  // The window that has the focus, or the failure to find one.
  std::expected<keys::FocusedWindow, std::string> window =
      keys::FocusedWindow{"dictation-text-target", "Dictation-text-target", false};
  int pastes() const;
  // Each text asked to be typed, in order.
  std::vector<std::string> typed() const;

 private:
  mutable std::mutex mutex_;
  int pastes_ = 0;
  std::vector<std::string> typed_;
};

class FakeSoundPlayer final : public sound::SoundPlayer {
 public:
  void play(std::string_view name) override;
  std::vector<std::string> played() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> played_;
};

}  // namespace platform::fake
