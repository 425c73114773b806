// The display-less shell of the tests and the command host.
#include "platform/fake/fake_shell.hpp"

#include <fmt/format.h>

namespace platform::fake {

// Stands in for a desktop by keeping records: windows, events, tray, theme and exit status are
// plain members behind one mutex, and tests read them back as copies. A single thread, started
// here, takes posted tasks from the front of a queue and runs them one at a time. Destroying a
// window posts its callbacks to the same queue, so they run as tasks too. The mutex is not
// recursive, so tasks and listeners are called only after it is released.
FakeShell::FakeShell() : loop_([this] { run_loop(); }) {}

FakeShell::~FakeShell() {
  {
    // Set under the lock so the loop cannot test its condition, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The loop returns only once the queue is empty, so tasks still waiting at destruction run
  // first, while the members they may use exist.
  loop_.join();
}

void FakeShell::run_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Released while the task runs, so the task can call the shell's locking methods and other
    // threads can go on posting.
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's exception must not end the loop; the real shell drops it likewise.
    }
    lock.lock();
    // Counted after the task has ended, and also when it threw; otherwise drain would wait forever
    // for a failed task.
    ++finished_;
    // The loop and the callers of drain sleep on the same condition variable, so waking just one
    // could pick the wrong sleeper.
    wake_.notify_all();
  }
}

void FakeShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    ++posted_;
  }
  wake_.notify_all();
}

bool FakeShell::is_main_thread() const { return std::this_thread::get_id() == loop_.get_id(); }

// Must not be called from a posted task: that task is in posted_ but not yet in finished_, so the
// wait could not end.
void FakeShell::drain() {
  std::unique_lock lock(mutex_);
  // A snapshot, so tasks posted later do not prolong the wait. With 5 posted and 3 finished it
  // returns when finished_ reaches 5, even if a sixth has been queued meanwhile.
  const auto target = posted_;
  wake_.wait(lock, [&] { return finished_ >= target; });
}

void FakeShell::emit(std::string_view event, const common::json::Json& payload) {
  RecordedEvent recorded{"", std::string(event), payload};
  std::function<void(const RecordedEvent&)> listener;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(recorded);
    // Copied under the lock and called after it, so the listener may call back into the shell or
    // replace itself without a deadlock.
    listener = event_listener_;
  }
  if (listener) listener(recorded);
}

void FakeShell::set_event_listener(std::function<void(const RecordedEvent&)> listener) {
  std::lock_guard lock(mutex_);
  event_listener_ = std::move(listener);
}

void FakeShell::set_exit_listener(std::function<void(int)> listener) {
  std::lock_guard lock(mutex_);
  exit_listener_ = std::move(listener);
}

std::expected<void, std::string> FakeShell::emit_to(std::string_view label, std::string_view event,
                                                    const common::json::Json& payload) {
  std::lock_guard lock(mutex_);
  // The check and the recording share one lock, so an event is recorded only for a window that
  // exists at that moment.
  if (!windows_.contains(label)) return std::unexpected(fmt::format("window {} not found", label));
  events_.push_back(RecordedEvent{std::string(label), std::string(event), payload});
  return {};
}

// Records the request and tells the listener; the task loop keeps running until the destructor
// stops it.
void FakeShell::exit(int status) {
  std::function<void(int)> listener;
  {
    std::lock_guard lock(mutex_);
    // The first status stands: after exit(0), a later exit(3) changes nothing and does not reach
    // the listener.
    if (exit_status_) return;
    exit_status_ = status;
    listener = exit_listener_;
  }
  if (listener) listener(status);
}

// The pointer leads into windows_ and is good only while mutex_ stays held, since another thread
// could erase the window afterwards.
std::expected<FakeWindow*, std::string> FakeShell::find(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("window {} not found", label));
  return &it->second;
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::expected<void, std::string> FakeShell::create_window(const shell::WindowOptions& options) {
  std::lock_guard lock(mutex_);
  // Tested before the label, and cleared on use, so the following call with the same options goes
  // through the normal checks.
  if (fail_next_create_) {
    auto message = std::move(*fail_next_create_);
    fail_next_create_.reset();
    return std::unexpected(message);
  }
  if (windows_.contains(options.label)) {
    return std::unexpected(fmt::format("a window with label `{}` already exists", options.label));
  }
  // A new window has focus only if it is both visible and focusable: visible with focusable false
  // gives a visible, unfocused record. It starts unminimized and without a position.
  FakeWindow window{options, options.visible, options.visible && options.focusable, false, std::nullopt};
  windows_.emplace(options.label, std::move(window));
  return {};
}

// `change` runs with mutex_ held, so it must touch only the window it is given and call no locking
// method of the shell. It is not called when the label is unknown.
std::expected<void, std::string> FakeShell::change_window(std::string_view label,
                                                          const std::function<void(FakeWindow&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = find(label);
  if (!found) return std::unexpected(found.error());
  change(**found);
  return {};
}

std::expected<void, std::string> FakeShell::show_window(std::string_view label) {
  return change_window(label, [](FakeWindow& w) { w.visible = true; });
}

std::expected<void, std::string> FakeShell::hide_window(std::string_view label) {
  // Hiding also takes the focus away; showing the window again does not give it back.
  return change_window(label, [](FakeWindow& w) { w.visible = w.focused = false; });
}

std::expected<void, std::string> FakeShell::focus_window(std::string_view label) {
  // For a window that is not focusable this leaves `focused` false and still reports success.
  return change_window(label, [](FakeWindow& w) { w.focused = w.options.focusable; });
}

std::expected<void, std::string> FakeShell::unminimize_window(std::string_view label) {
  return change_window(label, [](FakeWindow& w) { w.minimized = false; });
}

// Destroys the window even when it has hide_on_close, which only user_closes looks at. No lock is
// held here because both calls take it themselves.
std::expected<void, std::string> FakeShell::close_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(fmt::format("window {} not found", label));
  destroy(label);
  return {};
}

std::expected<bool, std::string> FakeShell::is_window_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = find(label);
  if (!found) return std::unexpected(found.error());
  return (*found)->visible;
}

std::expected<void, std::string> FakeShell::set_window_position(std::string_view label,
                                                                shell::PhysicalPosition position) {
  return change_window(label, [&](FakeWindow& w) { w.position = position; });
}

std::expected<shell::PhysicalPosition, std::string> FakeShell::window_position(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window) return std::unexpected(window.error());
  return (*window)->position.value_or(shell::PhysicalPosition{});
}

std::optional<shell::Monitor> FakeShell::window_monitor(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window) return std::nullopt;
  auto corner = (*window)->position.value_or(shell::PhysicalPosition{});
  // The first match wins. On a lone 1920x1080 monitor at (0, 0), a corner at x = 1919 is on it,
  // while one at x = 1920 is on none.
  for (const auto& monitor : monitors_) {
    if (shell::contains(monitor, corner)) return monitor;
  }
  return std::nullopt;
}

// The size is written over the creation options, so a record's options show the current size, not
// the one it was created with.
std::expected<void, std::string> FakeShell::set_window_size(std::string_view label, double width, double height) {
  return change_window(label, [&](FakeWindow& w) {
    w.options.width = width;
    w.options.height = height;
  });
}

std::expected<void, std::string> FakeShell::set_window_always_on_top(std::string_view label, bool on_top) {
  return change_window(label, [&](FakeWindow& w) { w.options.always_on_top = on_top; });
}

// The window need not exist yet, and one label may have several callbacks; they stay until a
// window of that label is destroyed.
void FakeShell::on_window_destroyed(std::string_view label, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  destroy_callbacks_.emplace(std::string(label), std::move(callback));
}

void FakeShell::user_closes(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return;
    if (found->second.options.hide_on_close) {
      found->second.visible = false;
      found->second.focused = false;
      return;
    }
  }
  destroy(label);
}

void FakeShell::destroy(std::string_view label) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(std::string(label));
    auto [first, last] = destroy_callbacks_.equal_range(label);
    // Moved out and erased under the lock, so each callback is handed over once, in the order of
    // registration.
    for (auto it = first; it != last; ++it) callbacks.push_back(std::move(it->second));
    destroy_callbacks_.erase(first, last);
  }
  // Done after the lock is released because post takes it. The callbacks run later on the loop
  // thread, when the window is already gone from windows_.
  for (auto& callback : callbacks) post(std::move(callback));
}

std::vector<shell::Monitor> FakeShell::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

// The first monitor of the list counts as primary, so the order given to set_monitors decides it.
std::optional<shell::Monitor> FakeShell::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}

std::optional<shell::PhysicalPosition> FakeShell::pointer_position() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

std::expected<void, std::string> FakeShell::create_tray(shell::TraySpec spec) {
  std::lock_guard lock(mutex_);
  // The icon and tooltip are copied before `spec` is moved from; the other order would read
  // emptied fields.
  tray_icon_ = spec.icon_png;
  tray_tooltip_ = spec.tooltip;
  tray_ = std::move(spec);
  return {};
}

void FakeShell::set_tray_icon(std::span<const std::uint8_t> png, bool is_template) {
  std::lock_guard lock(mutex_);
  tray_icon_.assign(png.begin(), png.end());
  // The flag lives in the tray's spec, so it is dropped when no tray exists yet. The spec's own
  // icon_png keeps the image given at creation; tray_icon_ has the current one.
  if (tray_) tray_->icon_is_template = is_template;
}

void FakeShell::set_tray_tooltip(std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  tray_tooltip_ = tooltip;
}

void FakeShell::set_theme(shell::Theme theme) {
  std::lock_guard lock(mutex_);
  theme_ = theme;
}

std::optional<FakeWindow> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordedEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> FakeShell::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> named;
  for (const auto& event : events_) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

void FakeShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::optional<shell::TraySpec> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::uint8_t> FakeShell::tray_icon() const {
  std::lock_guard lock(mutex_);
  return tray_icon_;
}

std::string FakeShell::tray_tooltip() const {
  std::lock_guard lock(mutex_);
  return tray_tooltip_;
}

std::optional<shell::Theme> FakeShell::theme() const {
  std::lock_guard lock(mutex_);
  return theme_;
}

std::optional<int> FakeShell::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

void FakeShell::set_monitors(std::vector<shell::Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

// nullopt makes pointer_position report that the pointer's place is unknown.
void FakeShell::set_pointer(std::optional<shell::PhysicalPosition> pointer) {
  std::lock_guard lock(mutex_);
  pointer_ = pointer;
}

// A second call before the next create_window replaces the message instead of queuing another
// failure.
void FakeShell::fail_next_create(std::string message) {
  std::lock_guard lock(mutex_);
  fail_next_create_ = std::move(message);
}

}  // namespace platform::fake
