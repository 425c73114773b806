// The desktop shell as the application sees it: windows by label, monitors and the
// pointer, events to the pages, the tray, the theme, exit, and the way onto the main
// thread. The GTK implementation lives in platform/desktop; tests use platform/fake.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/events.hpp"
#include "common/json.hpp"

namespace platform::shell {

// Cuts toward zero into the 32-bit range, as a float-to-integer cast that saturates
// (NaN is 0).
inline std::int32_t to_i32_saturating(double value) {
  if (std::isnan(value)) return 0;
  const double cut = std::trunc(value);
  if (cut <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (cut >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(cut);
}

// What a new window looks like. Sizes are logical pixels.
struct WindowOptions {
  std::string label;
  std::string url;  // a page path of our own ("capture.html?view=history"), relative to the page scheme
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focusable = true;
  bool skip_taskbar = false;
  bool sticky = false;  // on every workspace
  bool shadow = true;
  bool visible = true;
  // A close request from the window manager (Alt+F4) hides the window instead of
  // destroying it: for windows that must exist for the whole run.
  bool hide_on_close = false;
};

// A monitor in physical pixels, with its scale (physical per logical pixel).
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
};

struct PhysicalPosition {
  double x = 0;
  double y = 0;
};

// True when `point` lies on `monitor` (its right and bottom edges excluded).
inline bool contains(const Monitor& monitor, PhysicalPosition point) {
  return point.x >= monitor.x && point.y >= monitor.y &&
         point.x < static_cast<double>(monitor.x) + static_cast<double>(monitor.width) &&
         point.y < static_cast<double>(monitor.y) + static_cast<double>(monitor.height);
}

enum class Theme { System, Light, Dark };

struct TrayMenuItem {
  std::string id;
  std::string text;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

// One event of the tray icon. Only clicks carry a button; the position is physical.
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  PhysicalPosition position;
};

// A template image as Linux tray hosts take it: a symbolic icon by name, which the host
// recolours to its panel's foreground; the image stays the fallback.
struct TraySymbolicIcon {
  std::vector<std::uint8_t> png;
  std::string icon_name;
};

struct TraySpec {
  std::string id;
  std::vector<std::uint8_t> icon_png;
  bool icon_is_template = false;
  // The icon names of the images the tray may show as template images.
  std::vector<TraySymbolicIcon> symbolic_icons;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  // Both run on the main thread.
  std::function<void(std::string_view item_id)> on_menu_item;
  std::function<void(const TrayEvent&)> on_tray_event;
};

// A command call from a page: which window asked, the command's name and its
// arguments as the JSON text the page sent (kept as text so large arguments can be
// read without building a document of them).
struct InvokeRequest {
  std::string window_label;
  std::string command;
  std::string args_json;
};

using InvokeResult = std::expected<common::json::Json, std::string>;
// Called exactly once, from any thread; the shell hands the answer to the page on the
// main thread.
using InvokeReply = std::function<void(InvokeResult)>;

// The application's command table as the bridge sees it. `invoke` runs on the main
// thread and must not block: long work goes to a worker and replies from there.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual void invoke(InvokeRequest request, InvokeReply reply) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- Any thread ---------------------------------------------------------------
  // Queues `task` for the main thread; never blocks, never runs it inline.
  virtual void post(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;
  // An event to every page, or to the pages of one window. Never blocks; a failure to
  // deliver is dropped (the window may be gone).
  virtual void emit(std::string_view event, const common::json::Json& payload) = 0;
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   const common::json::Json& payload) = 0;
  // Ends the event loop and the process with `status`.
  virtual void exit(int status) = 0;

  // --- Main thread only ---------------------------------------------------------
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> create_window(const WindowOptions& options) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  // Closes and destroys the window (its page goes with it).
  virtual std::expected<void, std::string> close_window(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_window_visible(std::string_view label) = 0;
  // The window's top-left corner in physical pixels (divided by its monitor's scale).
  virtual std::expected<void, std::string> set_window_position(std::string_view label, PhysicalPosition position) = 0;
  // The window's outer top-left corner in physical pixels.
  virtual std::expected<PhysicalPosition, std::string> window_position(std::string_view label) = 0;
  // The monitor that holds the window (most of it), when that can be told.
  virtual std::optional<Monitor> window_monitor(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_window_size(std::string_view label, double width, double height) = 0;
  virtual std::expected<void, std::string> set_window_always_on_top(std::string_view label, bool on_top) = 0;
  // Runs once on the main thread after the window `label` was destroyed (by the user
  // or by close_window).
  virtual void on_window_destroyed(std::string_view label, std::function<void()> callback) = 0;

  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::optional<PhysicalPosition> pointer_position() = 0;

  virtual std::expected<void, std::string> create_tray(TraySpec spec) = 0;
  virtual void set_tray_icon(std::span<const std::uint8_t> png, bool is_template) = 0;
  virtual void set_tray_tooltip(std::string_view tooltip) = 0;

  virtual void set_theme(Theme theme) = 0;
};

// Runs `fn` on the main thread and waits for its result; runs it inline when already
// there. Never call it while holding a lock of the application state: the main thread
// may be waiting for that lock's holder.
template <class F>
auto call(Shell& shell, F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (shell.is_main_thread()) return std::forward<F>(fn)();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto result = task->get_future();
  shell.post([task] { (*task)(); });
  return result.get();
}

// Runs `task` at once when on the main thread, else posts it there; never waits.
inline void run_or_post(Shell& shell, std::function<void()> task) {
  if (shell.is_main_thread()) {
    task();
  } else {
    shell.post(std::move(task));
  }
}

// The core's event sink for the desktop: every event goes to every page, posted to the
// main thread by the shell, so emitting never blocks.
class ShellEventSink final : public common::events::EventSink {
 public:
  explicit ShellEventSink(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  void emit(std::string_view name, const common::json::Json& payload) noexcept override {
    try {
      shell_->emit(name, payload);
    } catch (...) {
      // Delivery failures are dropped, as for any event.
    }
  }

 private:
  std::shared_ptr<Shell> shell_;
};

}  // namespace platform::shell
