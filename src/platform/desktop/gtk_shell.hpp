// The shell on GTK 3 and WebKitGTK: one GtkWindow with one WebKitWebView per label,
// the page and asset schemes, the bridge's message handler, and the tray.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/desktop/desktop_shell.hpp"

namespace platform::page_call {
// Ties windows, page calls and the tray to one object, which answers the program's Shell calls as
// well as its pages' messages. Windows are owned in a map keyed by label, and a separate set of
// labels sits behind a mutex for readers on other threads. A page's message enters at
// handle_message with its reply object, run_operation takes an operation's name, arguments and
// reply, and deliver takes a script for one window. An exit request is kept as an optional status
// that the program reads through the accessors.
class LongCalls;
}

namespace platform::desktop {

// Forward declarations are enough because the shell holds these types through unique_ptr; code
// that creates or destroys them needs the full definitions.
class CallReader;
class StatusNotifierTray;

// Whether an OpenGL renderer's name (GL_RENDERER) is a software rasteriser's.
bool is_software_renderer(std::string_view renderer);

class GtkShell final : public DesktopShell, public std::enable_shared_from_this<GtkShell> {
 public:
  // Runs on the thread that owns GTK's default main context. `application` may be
  // null (tests); the configured windows are not created here (create_configured_windows).
  GtkShell(GtkApplication* application, ShellConfig config);
  // Defined out of line because the unique_ptr members point to types that are incomplete here.
  ~GtkShell() override;
  // With copying deleted and no move declared, a shell keeps one address for its whole life.
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  std::expected<void, std::string> create_configured_windows();

  // --- Shell ----------------------------------------------------------------------
  void post(std::function<void()> task) override;
  bool is_main_thread() const override;
  void emit(std::string_view event, const common::json::Json& payload) override;
  // Unlike emit, which returns nothing, this gives the caller an error to handle.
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
  // Two answers are nested here: the expected itself tests true for a hidden window as long as the
  // query worked, so callers must also read the value inside it.
  std::expected<bool, std::string> is_window_visible(std::string_view label) override;
  std::expected<void, std::string> set_window_position(std::string_view label,
                                                       shell::PhysicalPosition position) override;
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

  // --- DesktopShell ---------------------------------------------------------------
  void set_command_handler(std::shared_ptr<shell::CommandHandler> handler) override;
  void register_operation(std::string name, OperationHandler handler) override;

  // --- The program and tests --------------------------------------------------------
  GtkWindow* gtk_window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  WebKitWebContext* web_context() const { return context_; }
  bool exit_requested() const { return exit_status_.has_value(); }
  int exit_status() const { return exit_status_.value_or(0); }
  bool relaunch_requested() const { return relaunch_; }
  // Tests: the bytes that the unfinished long calls of window `label` hold; waits for
  // the reader to finish what it is doing.
  std::size_t held_call_bytes(std::string_view label);
  // The page address of a page path ("capture.html?view=x" -> tallowmere://localhost/...).
  static std::string page_url(std::string_view path);

  struct Window;

 private:
  // Lets ShellCallbacks reach the private members without making them public.
  friend struct ShellCallbacks;

  Window* find(std::string_view label) const;
  std::expected<Window*, std::string> require(std::string_view label) const;
  WebKitWebView* make_view(Window& window, bool for_automation);
  void handle_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void run_operation(Window& window, const std::string& operation, const common::json::Json& args,
                     shell::InvokeReply reply);
  void deliver(Window& window, const std::string& script);
  void window_destroyed(Window* window);
  // Loads the page of a window whose web process went away, unless it went away moments ago too.
  void page_lost(Window& window, std::string_view how);
  void tray_event(const shell::TrayEvent& event);
  void serve_page(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);

  GtkApplication* application_;
  ShellConfig config_;
  std::thread::id main_thread_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::unique_ptr<page_call::LongCalls> long_calls_;  // the reader's, for calls sent in parts
  std::unique_ptr<CallReader> reader_;  // reads the pages' calls off the main thread
  WebKitWebContext* context_ = nullptr;
  std::string bridge_script_;
  // std::less<> allows lookup by string_view without building a string. Each Window sits behind a
  // unique_ptr, so its address stays the same while other windows come and go.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // Mutable so that const methods can lock it too.
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;  // readable from any thread
  std::shared_ptr<shell::CommandHandler> handler_;
  std::map<std::string, OperationHandler, std::less<>> operations_;
  std::unique_ptr<StatusNotifierTray> tray_;
  std::function<void(const shell::TrayEvent&)> on_tray_event_;
  std::optional<int> exit_status_;
  bool relaunch_ = false;
  // Empty is distinct from FALSE, so a missing value cannot be mistaken for a light preference.
  std::optional<gboolean> initial_prefer_dark_;
  // A plain GObject pointer: destroying the member releases no reference.
  GdkPixbuf* window_icon_ = nullptr;
};

}  // namespace platform::desktop
