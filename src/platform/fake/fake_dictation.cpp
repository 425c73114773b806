// The recording stand-ins of the dictation services.
#include "platform/fake/fake_dictation.hpp"

#include <fmt/format.h>

namespace platform::fake {

namespace {
// Parses an accelerator and prints it back, so that different spellings of one shortcut end up as
// the same map key. Registering, unregistering and delivering all look up by this form; text that
// does not parse yields the parser's error.
std::expected<std::string, std::string> canonical(std::string_view text) {
  auto parsed = shortcut::parse_accelerator(text);
  if (!parsed) return std::unexpected(parsed.error());
  return shortcut::to_string(*parsed);
}
}  // namespace

// Parses before locking, then checks the refusals before touching the grabs, so a refused
// registration leaves an earlier grab of the same shortcut in place.
std::expected<void, std::string> FakeShortcuts::register_shortcut(std::string_view text, shortcut::Handler handler) {
  auto key = canonical(text);
  if (!key) return std::unexpected(key.error());
  std::lock_guard lock(mutex_);
  if (auto refused = refused_.find(*key); refused != refused_.end()) return std::unexpected(refused->second);
  // Assignment, not insertion: registering a shortcut twice succeeds and the newer handler
  // replaces the older one.
  grabs_[*key] = std::move(handler);
  return {};
}

std::expected<void, std::string> FakeShortcuts::unregister(std::string_view text) {
  auto key = canonical(text);
  if (!key) return std::unexpected(key.error());
  std::lock_guard lock(mutex_);
  // A planned failure is used up here, before the erase, so the grab survives it and a second
  // attempt can succeed. Text that does not parse has already returned above and leaves the
  // planned failure waiting.
  if (fail_unregister_) {
    auto message = std::move(*fail_unregister_);
    // Moving the string out leaves the optional engaged; without the reset the next unregister
    // would fail too.
    fail_unregister_.reset();
    return std::unexpected(message);
  }
  if (grabs_.erase(*key) == 0) return std::unexpected(fmt::format("shortcut {} is not registered", text));
  return {};
}

void FakeShortcuts::refuse(std::string_view text, std::string message) {
  auto key = canonical(text);
  std::lock_guard lock(mutex_);
  // Text that does not parse is stored as given instead of being reported, since this method
  // returns nothing. Refusing a shortcut that is already grabbed does not release it; only later
  // registrations fail.
  refused_[key ? *key : std::string(text)] = std::move(message);
}

void FakeShortcuts::fail_next_unregister(std::string message) {
  std::lock_guard lock(mutex_);
  fail_unregister_ = std::move(message);
}

std::vector<std::string> FakeShortcuts::grabbed() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The map iterates by key, so the result is sorted by canonical text and not by time of
  // registration.
  for (const auto& [key, handler] : grabs_) out.push_back(key);
  return out;
}

bool FakeShortcuts::deliver(std::string_view text, shortcut::KeyState state) {
  auto key = canonical(text);
  if (!key) return false;
  // The handler is copied out under the lock and run after it is released. The mutex is not
  // recursive, so a handler that registers or unregisters a shortcut would otherwise deadlock, and
  // the copy stays alive even if its own grab is erased meanwhile.
  shortcut::Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto found = grabs_.find(*key);
    if (found == grabs_.end()) return false;
    handler = found->second;
  }
  handler(state);
  return true;
}

bool FakeShortcuts::press(std::string_view text) { return deliver(text, shortcut::KeyState::Pressed); }
bool FakeShortcuts::release(std::string_view text) { return deliver(text, shortcut::KeyState::Released); }

std::expected<void, std::string> FakeClipboard::set_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  // A failing write returns before the text and the counter change, so writes() counts successful
  // writes only.
  if (fail_with) return std::unexpected(*fail_with);
  text_ = std::string(text);
  ++writes_;
  return {};
}

std::expected<std::string, std::string> FakeClipboard::text() {
  std::lock_guard lock(mutex_);
  // Empty text that was set is still text; this error means that no write has succeeded yet.
  if (!text_) return std::unexpected(std::string("the clipboard holds no text"));
  return *text_;
}

int FakeClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

bool FakeAccessibility::is_trusted() {
  std::lock_guard lock(mutex_);
  calls_.push_back("is_trusted");
  return trusted;
}

bool FakeAccessibility::request_trust() {
  std::lock_guard lock(mutex_);
  calls_.push_back("request_trust");
  return trusted;
}

std::expected<void, std::string> FakeAccessibility::insert_at_focus(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Recorded before the error is considered, so a failed insertion shows up too: inserting "hi"
  // adds "insert:hi" whatever the outcome.
  calls_.push_back("insert:" + std::string(text));
  if (insert_error) return std::unexpected(*insert_error);
  return {};
}

std::expected<std::string, std::string> FakeAccessibility::focused_role() {
  std::lock_guard lock(mutex_);
  calls_.push_back("focused_role");
  return role;
}

std::vector<std::string> FakeAccessibility::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::expected<void, std::string> FakeKeys::paste() {
  std::lock_guard lock(mutex_);
  // Counts attempts, unlike the clipboard's counter: a paste that fails is included.
  ++pastes_;
  if (paste_error) return std::unexpected(*paste_error);
  return {};
}

std::expected<keys::FocusedWindow, std::string> FakeKeys::focused_window() {
  std::lock_guard lock(mutex_);
  return window;
}

std::expected<void, std::string> FakeKeys::type_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  // The text is kept even when type_error makes the call fail, so typed() lists requests and not
  // successes.
  typed_.emplace_back(text);
  if (type_error) return std::unexpected(*type_error);
  return {};
}

std::vector<std::string> FakeKeys::typed() const {
  std::lock_guard lock(mutex_);
  return typed_;
}

int FakeKeys::pastes() const {
  std::lock_guard lock(mutex_);
  return pastes_;
}

void FakeSoundPlayer::play(std::string_view name) {
  std::lock_guard lock(mutex_);
  played_.emplace_back(name);
}

std::vector<std::string> FakeSoundPlayer::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

}  // namespace platform::fake
