// A shell without a display for tests and the command host: windows are records, the
// tray and theme are remembered, events are recorded, and the "main thread" is a thread
// of its own that runs posted tasks in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"

namespace platform::fake {

struct FakeWindow {
  shell::WindowOptions options;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  std::optional<shell::PhysicalPosition> position;
};

struct RecordedEvent {
  std::string target;  // empty: every window
  std::string name;
  common::json::Json payload;
};

class FakeShell final : public shell::Shell {
 public:
  FakeShell();
  ~FakeShell() override;
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  void post(std::function<void()> task) override;
  bool is_main_thread() const override;
  void emit(std::string_view event, const common::json::Json& payload) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const common::json::Json& payload) override;
  void exit(int status) override;

  bool has_window(std::string_view label) const override;
  std::expected<void, std::string> create_window(const shell::WindowOptions& options) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> close_window(std::string_view label) override;
  std::expected<bool, std::string> is_window_visible(std::string_view label) override;
  std::expected<void, std::string> set_window_position(std::string_view label,
                                                       shell::PhysicalPosition position) override;
  // A window never placed stands at (0, 0); its monitor is the one holding its corner.
  std::expected<shell::PhysicalPosition, std::string> window_position(std::string_view label) override;
  std::optional<shell::Monitor> window_monitor(std::string_view label) override;
  std::expected<void, std::string> set_window_size(std::string_view label, double width, double height) override;
  std::expected<void, std::string> set_window_always_on_top(std::string_view label, bool on_top) override;
  void on_window_destroyed(std::string_view label, std::function<void()> callback) override;

  std::vector<shell::Monitor> monitors() override;
  std::optional<shell::Monitor> primary_monitor() override;
  std::optional<shell::PhysicalPosition> pointer_position() override;

  std::expected<void, std::string> create_tray(shell::TraySpec spec) override;
  void set_tray_icon(std::span<const std::uint8_t> png, bool is_template) override;
  void set_tray_tooltip(std::string_view tooltip) override;
  void set_theme(shell::Theme theme) override;

  // --- For tests ----------------------------------------------------------------
  // Waits until every task posted so far has run.
  void drain();
  // Every call below reads or changes the recorded state under the fake's own lock.
  std::optional<FakeWindow> window(std::string_view label) const;
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  void clear_events();
  std::optional<shell::TraySpec> tray() const;
  std::vector<std::uint8_t> tray_icon() const;
  std::string tray_tooltip() const;
  std::optional<shell::Theme> theme() const;
  std::optional<int> exit_status() const;
  void set_monitors(std::vector<shell::Monitor> monitors);
  void set_pointer(std::optional<shell::PhysicalPosition> pointer);
  // Called for every event and for the first exit request, on the emitting thread,
  // without the fake's lock held (the command host prints them as they happen).
  void set_event_listener(std::function<void(const RecordedEvent&)> listener);
  void set_exit_listener(std::function<void(int)> listener);
  // The next create_window fails with `message` (once).
  void fail_next_create(std::string message);
  // Simulates the user closing a window: removes it and runs its destroy callbacks,
  // or only hides it when it was created with hide_on_close.
  void user_closes(std::string_view label);

 private:
  void run_loop();
  void destroy(std::string_view label);
  // find expects mutex_ held; change_window takes it.
  std::expected<FakeWindow*, std::string> find(std::string_view label);
  std::expected<void, std::string> change_window(std::string_view label,
                                                 const std::function<void(FakeWindow&)>& change);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t posted_ = 0;
  std::size_t finished_ = 0;
  bool stopping_ = false;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::multimap<std::string, std::function<void()>, std::less<>> destroy_callbacks_;
  std::vector<RecordedEvent> events_;
  std::optional<shell::TraySpec> tray_;
  std::vector<std::uint8_t> tray_icon_;
  std::string tray_tooltip_;
  std::optional<shell::Theme> theme_;
  std::optional<int> exit_status_;
  std::vector<shell::Monitor> monitors_{shell::Monitor{0, 0, 1920, 1080, 1.0}};
  std::optional<shell::PhysicalPosition> pointer_{shell::PhysicalPosition{960, 540}};
  std::optional<std::string> fail_next_create_;
  std::function<void(const RecordedEvent&)> event_listener_;
  std::function<void(int)> exit_listener_;
  std::thread loop_;  // last: started once everything above exists
};

}  // namespace platform::fake
