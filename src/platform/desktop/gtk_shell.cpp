// GTK 3 + WebKitGTK shell. Everything here runs on the main thread except post, emit,
// emit_to and exit, which only queue work for it.
#include "platform/desktop/gtk_shell.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <optional>

#include <epoxy/gl.h>
#include <fmt/format.h>
#include <gio/gio.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "platform/asset_files.hpp"
#include "platform/desktop/call_reader.hpp"
#include "platform/desktop/tray_sni.hpp"
#include "platform/page_call.hpp"

namespace platform::desktop {

// Runs the program's GTK windows, each around one WebKitGTK view, and carries calls and events
// between pages and program. A page's message is copied and bounded in handle_message, read on the
// reader thread, then posted back to the main thread, where the access rules let it through to
// run_operation or the command handler; a PendingReply brings the answer back. Events go the other
// way, as script run in the view. Window records belong to the main thread, and labels_ mirrors
// their names under a mutex for other threads. Queued work that uses the shell tests alive_ first.
std::string_view bridge_script_source();  // generated from bridge.js

namespace {

using common::json::Json;
constexpr std::string_view kShellLogTarget = "tallowmere::shell";
constexpr std::string_view kFocusEvent = "tallowmere://focus-changed";
constexpr std::string_view kDragDropEvent = "tallowmere://drag-drop";
// A tray click this soon after the popover hid itself (it lost the focus to the tray)
// belongs to the same gesture: it must not reopen it.
constexpr auto kTrayDebounce = std::chrono::milliseconds(300);

// Runs a posted task once on the default main context.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  // GLib calls this from C code, which an exception must not unwind through, so a failing task
  // ends in the log and is not run again.
  try {
    (*task)();
  } catch (const std::exception& error) {
    common::log::error(kShellLogTarget, "a task on the main thread failed: {}", error.what());
  } catch (...) {
    common::log::error(kShellLogTarget, "a task on the main thread failed");
  }
  // Removing the source makes GLib call the destroy notify given in post_to_main, and that deletes
  // the boxed task; deleting it here too would free it twice.
  return G_SOURCE_REMOVE;
}

// Works from any thread, since GLib locks the default context while the source is added. The task
// waits for the main loop even when the caller is on the main thread, so a signal handler can use
// this to put work off until it has returned.
void post_to_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  // Default priority puts the task level with ordinary event sources instead of behind them, as
  // idle priority would. Sources of equal priority run in the order they were added, which keeps a
  // page's calls and events in sequence.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, boxed,
                  [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string origin_of(const char* uri) {
  if (!uri) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin = g_uri_get_scheme(parsed);
  origin += "://";
  if (const char* host = g_uri_get_host(parsed)) origin += host;
  if (g_uri_get_port(parsed) >= 0) origin += fmt::format(":{}", g_uri_get_port(parsed));
  g_uri_unref(parsed);
  return origin;
}

// Both values are written as JSON, so quotes in a name or payload cannot end the script early:
// event "a" with true gives dispatch("a",true). The test before && makes the script do nothing in
// a document that has no bridge.
std::string event_script(std::string_view event, const Json& payload) {
  return fmt::format("window.__TALLOWMERE__&&window.__TALLOWMERE__.dispatch({},{})",
                     common::json::dump_compact(Json(std::string(event))), common::json::dump_compact(payload));
}

// The one answer to one page call: hands `{ok, value | error}` to the page on the main
// thread, whichever thread answers. A call dropped without an answer still gets one.
class PendingReply {
 public:
  // Takes a reference on both objects because the answer may come long after the signal handler
  // has returned. Whichever posted task answers the page also gives these references back.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Runs when the last copy of the reply function goes, on whatever thread that happens. The
  // pointers are copied out because this object no longer exists when the posted task runs, and
  // their references travel with them.
  ~PendingReply() {
    if (!answered_.exchange(true)) {
      auto* reply = reply_;
      auto* context = context_;
      auto send = [reply, context] {
        answer(reply, context, Json{{"ok", false}, {"error", "the command ended without an answer"}});
        release(reply, context);
      };
      post_to_main(std::move(send));
    }
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(shell::InvokeResult result) {
    // The exchange lets one caller through even if two threads answer at the same moment; a second
    // answer is dropped, and the destructor then finds nothing left to do.
    if (answered_.exchange(true)) return;
    // A success without data still has a value, JSON null, so the page can tell the two forms
    // apart by "ok" alone.
    Json envelope = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
    auto* reply = reply_;
    auto* context = context_;
    post_to_main([reply, context, envelope = std::move(envelope)] {
      answer(reply, context, envelope);
      release(reply, context);
    });
  }

 private:
  // Main thread only, as it makes a value in the page's script context. If the JSON yields no
  // value, the page's call is rejected with a text instead of being left waiting.
  static void answer(WebKitScriptMessageReply* reply, JSCContext* context, const Json& envelope) {
    const auto text = common::json::dump_compact(envelope);
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    if (value) {
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, "the answer could not be read");
    }
  }
  // Gives back the two references taken in the constructor. It must follow answer, which still
  // uses both objects.
  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// The reply function has to be copyable, so its copies share one PendingReply. Letting go of the
// last copy unanswered is what sends the "ended without an answer" error.
shell::InvokeReply make_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  return [pending](shell::InvokeResult result) { pending->send(std::move(result)); };
}

// Page arguments can have any shape, so a missing key, a value of another type or arguments that
// are no object give the fallback instead of a JSON exception.
double number_arg(const Json& args, const char* key, double fallback = 0) {
  if (!args.is_object()) return fallback;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

// A page's number as an int: cut toward zero, kept in range (NaN is 0).
int int_arg(const Json& args, const char* key) {
  return shell::to_i32_saturating(number_arg(args, key));
}

// Absent, not a string and empty all come back as "", so a caller that must tell them apart has to
// look at the JSON itself, as clipboard:write-text does.
std::string string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Takes a real JSON boolean only: 1 or "true" gives the fallback.
bool bool_arg(const Json& args, const char* key, bool fallback = false) {
  if (!args.is_object()) return fallback;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Answers a request from a body held in memory. g_bytes_new copies the body, so the caller's
// string may go as soon as this returns, although WebKit reads the stream later.
void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& body,
                        const char* mime, SoupMessageHeaders* headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, mime);
  if (headers) {
    soup_message_headers_replace(headers, "Content-Type", mime);
    // The caller must not use or free the headers after this call, which is why the serve
    // functions return straight after it.
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::vector<std::string> uri_list_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return paths;
  for (gchar** uri = uris; *uri; ++uri) {
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return paths;
}

// The application's icon as the default of every window, dialogs included; null (and
// GTK's generic icon) when there is none.
GdkPixbuf* install_default_window_icon(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool loaded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  // The loader is closed even after a failed write, because GdkPixbuf wants it closed before its
  // last reference goes; hence the close stands first in the condition. The image belongs to the
  // loader, so it gets a reference of its own before the loader is released.
  GdkPixbuf* icon = gdk_pixbuf_loader_close(loader, nullptr) && loaded
                        ? GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)))
                        : nullptr;
  g_object_unref(loader);
  if (icon) {
    gtk_window_set_default_icon(icon);
  } else {
    common::log::warn(kShellLogTarget, "the window icon is not an image");
  }
  // The caller owns the returned reference; the shell keeps it in window_icon_ and releases it in
  // its destructor.
  return icon;
}

}  // namespace

// --- Window record ------------------------------------------------------------------

struct GtkShell::Window {
  // The shell owns this record through windows_, so it outlives the record and the pointer needs
  // no check.
  GtkShell* shell = nullptr;
  std::string label;
  // Starts as the options given at creation and is kept up to date by the size and always-on-top
  // setters.
  shell::WindowOptions options;
  GtkWidget* window = nullptr;
  // Held by the window's container, not by this record, so it must not be released from here.
  WebKitWebView* view = nullptr;
  std::vector<std::function<void()>> on_destroyed;
  // The latest button press on the page, for startDragging.
  guint press_button = 0;
  // Screen coordinates, not widget ones, as gtk_window_begin_move_drag expects them.
  gint press_x = 0;
  gint press_y = 0;
  guint32 press_time = 0;
  // Set when the window is hidden by its close button or by hide_window; tray_event compares it
  // with the time of a click.
  std::chrono::steady_clock::time_point hidden_at{};
  // Tells the first motion of a drag, "enter", from the later ones, "over". Together with the next
  // flag it also lets a delayed "leave" find out that the drag came back or ended in a drop.
  bool drag_inside = false;
  bool dropped = false;
  std::vector<std::string> drag_paths;
  // When the page's web process last went away, so that a process that crashes again and again
  // is not restarted in a loop.
  std::optional<std::chrono::steady_clock::time_point> crashed_at;
  // The bytes of the page's messages copied here and not yet taken by the reader.
  std::shared_ptr<std::atomic<std::size_t>> unread = std::make_shared<std::atomic<std::size_t>>(0);
  // Counts losses less than ten seconds apart, each measured from the one before; a longer gap
  // starts again at 1.
  int losses_in_a_row = 0;
  // The page's latest address, to load again when its web process is gone; and whether this
  // program ended that process itself.
  std::string last_uri;
  // Cleared as soon as the view has an address again, so it covers one ending and not the window's
  // whole life.
  bool ended_on_purpose = false;
};

// GObject signal handlers, friends of the shell.
struct ShellCallbacks {
  static gboolean delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    // FALSE lets GTK go on to its default, which destroys the window and so leads to
    // window_destroyed.
    if (!window->options.hide_on_close) return FALSE;
    gtk_widget_hide(widget);
    window->hidden_at = std::chrono::steady_clock::now();
    return TRUE;  // a window manager's close hides the window that lives for the whole run
  }

  static void destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->shell->window_destroyed(window);
  }

  // Every window shares one web process: when it crashes, each page reloads (WebKit then gives each
  // its own process until the program restarts), unless it keeps crashing moments after each load.
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    // An ending asked for through WebKit's API must not bring the page back. The flag also holds
    // off the reload that uri_changed posts when the address empties.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      window->ended_on_purpose = true;
      return;
    }
    window->shell->page_lost(*window, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                                          : "crashed");
  }

  // WebKit ends a web process for more than a crash (its network process ends one that asked what
  // it must not, and ends every page of that process with it) and tells only of some: a page that
  // lost its process without a word is left with no address, loads nothing and stays blank, hidden
  // windows for good. Its address emptied, the page is loaded again, once the signals of that
  // moment have run.
  static void uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && *uri) {
      window->last_uri = uri;
      window->ended_on_purpose = false;
      return;
    }
    // The window may be closed, or the shell destroyed, before the posted check runs. It therefore
    // carries the label and looks the record up again; the view pointer is compared before it is
    // used.
    auto* shell = window->shell;
    auto alive = shell->alive_;
    post_to_main([shell, alive, label = window->label, view] {
      if (!*alive) return;
      auto* found = shell->find(label);
      // The same label may by now belong to a newer window with another view, and that one has
      // lost nothing.
      if (!found || found->view != view || found->ended_on_purpose) return;
      const char* now = webkit_web_view_get_uri(view);
      // An address or a load under way means the page is already coming back, for instance through
      // web_process_terminated, and a second load would count as a second loss.
      if ((now && *now) || webkit_web_view_is_loading(view)) return;
      shell->page_lost(*found, "was ended by WebKit");
    });
  }

  static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->shell->deliver(*window, event_script(kFocusEvent, true));
    return FALSE;
  }

  static gboolean focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->shell->deliver(*window, event_script(kFocusEvent, false));
    return FALSE;
  }

  // Only notes the press and returns FALSE, so the page still gets its click. The details are kept
  // because a start-dragging call arrives later, when the GTK event is gone.
  static gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->press_button = event->button;
    window->press_x = static_cast<gint>(event->x_root);
    window->press_y = static_cast<gint>(event->y_root);
    window->press_time = event->time;
    return FALSE;
  }

  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->shell->handle_message(*window, value, reply);
    // TRUE tells WebKit that the message is taken and its reply may come later; the PendingReply
    // made in handle_message holds the reply until then.
    return TRUE;
  }

  // Pages stay ours: only our own scheme, in the top frame and in subframes; no new
  // windows; a dropped file or a link never turns a view into something else.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    // FALSE leaves responses to WebKit's default; the address was already judged as a navigation.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Ignoring the decision drops the request, so a link that asks for a new window does
      // nothing.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* navigation = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(navigation);
    const char* uri = webkit_uri_request_get_uri(request);
    const auto origin = origin_of(uri);
    const bool own = origin == "tallowmere://localhost";
    const bool blank = uri && std::string_view(uri) == "about:blank";
    if (own || blank) {
      webkit_policy_decision_use(decision);
    } else {
      common::log::warn(kShellLogTarget, "window {} refused to leave its pages for {}", window->label, uri ? uri : "");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // Returning no widget makes WebKit give the script no window, which covers window.open beside
  // the policy check above.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    // The first motion after a leave is "enter" and the rest are "over". FALSE further down lets
    // WebKit's own drag handling go on.
    const char* type = window->drag_inside ? "over" : "enter";
    window->drag_inside = true;
    window->dropped = false;
    window->shell->deliver(*window, event_script(kDragDropEvent, Json{{"type", type},
                                                                      {"paths", window->drag_paths},
                                                                      {"position", {{"x", x}, {"y", y}}}}));
    return FALSE;
  }

  static void drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->drag_inside = false;
    // GTK sends "leave" right before "drop": tell the page only when no drop follows.
    auto* shell = window->shell;
    std::string label = window->label;
    auto alive = shell->alive_;
    // Put off until the main loop runs again, by which time a drop that follows this leave has set
    // its flag. The window is found again by label because it may have closed meanwhile.
    post_to_main([shell, label, alive] {
      if (!*alive) return;
      auto* found = shell->find(label);
      if (!found || found->dropped || found->drag_inside) return;
      found->drag_paths.clear();
      shell->deliver(*found, event_script(kDragDropEvent, Json{{"type", "leave"},
                                                               {"paths", Json::array()},
                                                               {"position", {{"x", 0}, {"y", 0}}}}));
    });
  }

  static gboolean drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    // Set before the leave check queued just before this drop gets to run; the next drag-motion
    // clears it.
    window->dropped = true;
    window->shell->deliver(*window, event_script(kDragDropEvent, Json{{"type", "drop"},
                                                                      {"paths", window->drag_paths},
                                                                      {"position", {{"x", x}, {"y", y}}}}));
    return FALSE;
  }

  static void drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                 gpointer user) {
    auto* window = static_cast<GtkShell::Window*>(user);
    auto paths = uri_list_paths(data);
    // Data of another kind, such as dragged text, gives no paths and leaves the earlier list as it
    // was.
    if (!paths.empty()) window->drag_paths = std::move(paths);
  }

  static void page_scheme(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->serve_page(request);
  }

  static void asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->serve_asset(request);
  }

  // An automation session is given the existing main window's view and not a new one. The window
  // is shown first because it may have been created hidden.
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    auto* window = shell->find("main");
    if (!window) return nullptr;
    gtk_widget_show(window->window);
    return window->view;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->config_.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), shell);
  }
};

namespace {

// A message the reader has done with, counted off its window's unread bytes.
struct UnreadBytes {
  // Shared with the window's record, so the count can still be lowered when the window closed
  // while its message waited.
  std::shared_ptr<std::atomic<std::size_t>> counter;
  std::size_t bytes = 0;
  ~UnreadBytes() { *counter -= bytes; }
};

}  // namespace

// --- Construction -------------------------------------------------------------------

GtkShell::GtkShell(GtkApplication* application, ShellConfig config)
    : application_(application),
      config_(std::move(config)),
      main_thread_(std::this_thread::get_id()),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      long_calls_(std::make_unique<page_call::LongCalls>(config_.long_calls)),
      // The reader alone touches long_calls_, also to drop the calls whose pages stopped sending.
      reader_(std::make_unique<CallReader>([this] { return long_calls_->expire(); })),
      window_icon_(install_default_window_icon(config_.window_icon_png)) {
  bridge_script_ = std::string(bridge_script_source());
  // Must match the text in the bridge script exactly. The JSON put in its place is a valid script
  // object too; when the text is not found, the script is used unchanged.
  const std::string placeholder = "/*IDENTITY*/ { name: \"\", version: \"\" }";
  if (const auto at = bridge_script_.find(placeholder); at != std::string::npos) {
    bridge_script_.replace(at, placeholder.size(),
                           common::json::dump_compact(Json{{"name", config_.product_name},
                                                           {"version", config_.version}}));
  }

  context_ = webkit_web_context_new();
  // Both schemes are registered before any view exists, so the first page load already finds them.
  // The shell is passed as a bare pointer and so must outlive the context's requests.
  webkit_web_context_register_uri_scheme(context_, "tallowmere", ShellCallbacks::page_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, "asset", ShellCallbacks::asset_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Registered as secure, the schemes count as secure contexts, which some web features require;
  // registered for CORS, they can be requested across origins, as a page does when it fetches an
  // asset: address.
  for (const char* scheme : {"tallowmere", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (config_.allow_automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(ShellCallbacks::automation_started), this);
  }
}

GtkShell::~GtkShell() {
  *alive_ = false;
  // Joins the reader thread before the members its tasks use go away. What a last task still posts
  // to the main thread finds alive_ false and returns at once.
  reader_.reset();
  tray_.reset();
  // Destroying a window runs window_destroyed, which erases it from the map.
  while (!windows_.empty()) {
    // Copied out first, because the destroy call below frees the record that holds it. The loop
    // ends because window_destroyed removes one entry each time round.
    auto* window = windows_.begin()->second->window;
    // The callbacks would otherwise be posted to the main loop and run after the shell is gone.
    windows_.begin()->second->on_destroyed.clear();
    gtk_widget_destroy(window);
  }
  g_object_unref(context_);
  if (window_icon_) g_object_unref(window_icon_);
}

std::expected<void, std::string> GtkShell::create_configured_windows() {
  // Stops at the first failure and returns its text; windows created before it stay open.
  for (const auto& options : config_.windows) {
    if (auto created = create_window(options); !created) return created;
  }
  return {};
}

std::string GtkShell::page_url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("tallowmere://localhost/{}", path);
}

// --- Any thread ---------------------------------------------------------------------

void GtkShell::post(std::function<void()> task) { post_to_main(std::move(task)); }

// Compares with the thread that constructed the shell, so the shell has to be built on the thread
// that runs GTK.
bool GtkShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkShell::emit(std::string_view event, const Json& payload) {
  // The script is built on the calling thread, so the payload need not outlive the call and the
  // main thread is spared the serialising.
  auto script = event_script(event, payload);
  auto alive = alive_;
  post_to_main([this, alive, script = std::move(script)] {
    if (!*alive) return;
    for (auto& [label, window] : windows_) deliver(*window, script);
  });
}

std::expected<void, std::string> GtkShell::emit_to(std::string_view label, std::string_view event,
                                                   const Json& payload) {
  {
    // windows_ may be read on the main thread only, so other threads ask the mirrored label set.
    // Success means that the window existed at this moment; if it closes before the task runs, the
    // event is dropped without an error.
    std::lock_guard lock(labels_mutex_);
    if (!labels_.contains(label)) return std::unexpected(fmt::format("window {} not found", label));
  }
  auto script = event_script(event, payload);
  auto alive = alive_;
  post_to_main([this, alive, target = std::string(label), script = std::move(script)] {
    if (!*alive) return;
    if (auto* window = find(target)) deliver(*window, script);
  });
  return {};
}

void GtkShell::exit(int status) {
  auto alive = alive_;
  post_to_main([this, alive, status] {
    if (!*alive) return;
    // Stored before the quit, so the status is in place when the main loop returns.
    exit_status_ = status;
    if (application_) g_application_quit(G_APPLICATION(application_));
  });
}

// --- Windows ------------------------------------------------------------------------

GtkShell::Window* GtkShell::find(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Gives the by-label operations one error text for an unknown window. The pointer is good until
// that window is destroyed, so it must not be kept across a return to the main loop.
std::expected<GtkShell::Window*, std::string> GtkShell::require(std::string_view label) const {
  if (auto* window = find(label)) return window;
  return std::unexpected(fmt::format("window {} not found", label));
}

bool GtkShell::has_window(std::string_view label) const { return find(label) != nullptr; }

// Looks for the name anywhere in the text and without regard to case, since drivers add details
// around it: "LLVMpipe (256 bits)" matches.
bool is_software_renderer(std::string_view renderer) {
  const std::string lower = common::strings::ascii_lower(renderer);
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Whether OpenGL on this display draws in software (llvmpipe and its kin: no GPU, or an X server such
// as Xvfb that offers none), asked once of a GL context on a window that is never shown.
bool gl_draws_in_software() {
  // A function-local static, so the probe runs for the first view that asks and later ones reuse
  // its answer.
  static const bool software = [] {
    bool result = true;  // no OpenGL at all: nothing could composite on it either
    std::string renderer = "none";
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Realising gives the probe its GDK window, which the GL context needs, without showing
    // anything on the screen.
    gtk_widget_realize(probe);
    GError* error = nullptr;
    if (GdkGLContext* context = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error)) {
      if (gdk_gl_context_realize(context, &error)) {
        gdk_gl_context_make_current(context);
        // GL_RENDERER can be read only while the context is current, hence the make-current and
        // clear-current around it. A null name leaves the result at true.
        if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) {
          renderer = name;
          result = is_software_renderer(renderer);
        }
        gdk_gl_context_clear_current();
      }
      g_object_unref(context);
    }
    // The failure's text takes the renderer's place in the log line; it is copied before the error
    // is cleared.
    if (error) renderer = error->message;
    g_clear_error(&error);
    gtk_widget_destroy(probe);
    if (result) {
      common::log::info(kShellLogTarget, "web pages are painted without compositing: OpenGL draws in software ({})",
                        renderer);
    }
    return result;
  }();
  return software;
}

}  // namespace

WebKitWebView* GtkShell::make_view(Window& window, bool for_automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge goes into pages of this origin alone, in the top frame, and before the page's own
  // scripts run, so they can use it from their first line.
  const char* allow[] = {"tallowmere://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can come in unheard. The part after
  // "::" must equal the name registered below.
  g_signal_connect(content, "script-message-with-reply-received::tallowmere", G_CALLBACK(ShellCallbacks::message),
                   &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tallowmere", nullptr);

  // Views related to one another share one web process instead of starting one each; each keeps
  // its own content manager, so its bridge and message handler still say which window it is.
  WebKitWebView* related = nullptr;
  // Any live view will do, as they all share one process. The window being built is not in the map
  // yet, so it cannot be picked as its own relative.
  for (const auto& [label, other] : windows_) {
    if (other->view) {
      related = other->view;
      break;
    }
  }
  // Every view has the same settings, given at its creation, so that it may share the process.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // WebKit's compositor draws every frame through OpenGL; on a software rasteriser that costs several
  // times painting the page itself (a new window's first content came seconds late), so there the
  // pages are painted without it. Views under automation keep it: WebDriver's screenshots of a page
  // painted without it never come back.
  if (!for_automation && gl_draws_in_software()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // (A related view brings its context with it; WebKit refuses both at once.)
  auto* view = WEBKIT_WEB_VIEW(
      related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                             "settings", settings, "is-controlled-by-automation", for_automation ? TRUE : FALSE,
                             nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                             "settings", settings, "is-controlled-by-automation", for_automation ? TRUE : FALSE,
                             nullptr));
  g_object_unref(content);  // the view holds it
  g_object_unref(settings);
  // Fully clear, so that a transparent window shows the desktop wherever the page paints nothing.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);

  // The handlers get the record's address. window_destroyed disconnects them by that same address,
  // so another data pointer used here would escape that clean-up.
  g_signal_connect(view, "decide-policy", G_CALLBACK(ShellCallbacks::decide_policy), &window);
  g_signal_connect(view, "create", G_CALLBACK(ShellCallbacks::create), &window);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(ShellCallbacks::web_process_terminated), &window);
  g_signal_connect(view, "notify::uri", G_CALLBACK(ShellCallbacks::uri_changed), &window);
  g_signal_connect(view, "button-press-event", G_CALLBACK(ShellCallbacks::button_press), &window);
  g_signal_connect(view, "drag-motion", G_CALLBACK(ShellCallbacks::drag_motion), &window);
  g_signal_connect(view, "drag-leave", G_CALLBACK(ShellCallbacks::drag_leave), &window);
  g_signal_connect(view, "drag-drop", G_CALLBACK(ShellCallbacks::drag_drop), &window);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(ShellCallbacks::drag_data_received), &window);
  return view;
}

std::expected<void, std::string> GtkShell::create_window(const shell::WindowOptions& options) {
  // These checks come before any widget is made, so a refusal leaves nothing to undo. Labels must
  // be unique because they are the keys of windows_.
  if (!is_main_thread()) return std::unexpected("windows are created on the main thread only");
  if (options.label.empty()) return std::unexpected("a window needs a label");
  if (has_window(options.label)) return std::unexpected(fmt::format("a window labelled {} already exists", options.label));

  // The record lives on the heap, so its address, already handed to the signal handlers, stays the
  // same when ownership moves into the map below.
  auto record = std::make_unique<Window>();
  auto& window = *record;
  window.shell = this;
  window.label = options.label;
  window.options = options;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window.window = widget;
  GtkWindow* gtk = GTK_WINDOW(widget);
  // Ties the window to the application, which GTK keeps running while it has windows, hidden ones
  // included.
  if (application_) gtk_application_add_window(application_, gtk);
  // The visual has to be chosen before the window is realised further down. On a screen without an
  // alpha visual the window is simply opaque.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)); rgba && options.transparent) {
    gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  gtk_window_set_title(gtk, options.title.c_str());
  if (window_icon_) gtk_window_set_icon(gtk, window_icon_);
  gtk_window_set_role(gtk, options.label.c_str());
  gtk_window_set_decorated(gtk, options.decorations);
  gtk_window_set_skip_taskbar_hint(gtk, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(gtk, options.skip_taskbar);
  gtk_window_set_keep_above(gtk, options.always_on_top);
  // A window that must not take the focus refuses it both on a click and when it is mapped; the
  // utility hint below marks it as such for the window manager.
  gtk_window_set_accept_focus(gtk, options.focusable);
  gtk_window_set_focus_on_map(gtk, options.focusable);
  if (!options.focusable) gtk_window_set_type_hint(gtk, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (options.sticky) gtk_window_stick(gtk);
  const int width = static_cast<int>(std::lround(options.width));
  const int height = static_cast<int>(std::lround(options.height));
  gtk_window_set_default_size(gtk, width, height);
  gtk_window_set_resizable(gtk, options.resizable);

  window.view = make_view(window, config_.allow_automation);
  GtkWidget* view = GTK_WIDGET(window.view);
  // GTK shrinks a window that cannot be resized to what its content asks for and passes over the
  // default size, so the view itself has to ask for the full size.
  if (!options.resizable) {
    gtk_widget_set_size_request(view, width, height);
  } else if (options.min_width || options.min_height) {
    // For GTK, -1 means no minimum in that direction, so a window with only a minimum width of 400
    // asks for 400 by -1.
    gtk_widget_set_size_request(view, static_cast<int>(options.min_width.value_or(-1)),
                                static_cast<int>(options.min_height.value_or(-1)));
  }
  gtk_container_add(GTK_CONTAINER(widget), view);
  gtk_widget_show(view);

  g_signal_connect(widget, "delete-event", G_CALLBACK(ShellCallbacks::delete_event), &window);
  g_signal_connect(widget, "destroy", G_CALLBACK(ShellCallbacks::destroy), &window);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(ShellCallbacks::focus_in), &window);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(ShellCallbacks::focus_out), &window);

  // The address may change, and uri_changed run, inside this call, before the record is in the
  // map; that works because the handler gets the record and not its label.
  webkit_web_view_load_uri(window.view, page_url(options.url).c_str());
  // Gives a window that starts hidden its GDK window now, so window_monitor can place it before it
  // is first shown.
  gtk_widget_realize(widget);
  // The label joins the shared set only after the record is in the map, so an emit_to that finds
  // the label also finds the window.
  windows_.emplace(options.label, std::move(record));
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(options.label);
  }
  if (options.visible) gtk_widget_show(widget);
  return {};
}

void GtkShell::page_lost(Window& window, std::string_view how) {
  // WebKit's own endings may strike the reloaded page again, so a few are tried; a page that
  // keeps losing its process moments after each load is left as it is.
  constexpr int kLoadsInARow = 3;
  const auto now = std::chrono::steady_clock::now();
  // Measured from the last loss, not the first. Losses at 0, 5, 9 and 14 seconds count 1, 2, 3 and
  // 4: the first three load the page again and the fourth leaves it. One at 30 seconds would count
  // as 1 again.
  const bool soon = window.crashed_at && now - *window.crashed_at < std::chrono::seconds(10);
  window.crashed_at = now;
  window.losses_in_a_row = soon ? window.losses_in_a_row + 1 : 1;
  if (window.losses_in_a_row > kLoadsInARow) {
    common::log::error(kShellLogTarget, "the web process of window {} {} again; its page is left as it is",
                       window.label, how);
    return;
  }
  // The page's own address: after some endings the view has none left to reload.
  const std::string uri = window.last_uri.empty() ? page_url(window.options.url) : window.last_uri;
  common::log::warn(kShellLogTarget, "the web process of window {} {}; loading {} again", window.label, how, uri);
  // Loads the address instead of reloading the view, which can have nothing left to reload. The
  // load sets the view's address again, and uri_changed then clears its flag.
  webkit_web_view_load_uri(window.view, uri.c_str());
}

void GtkShell::window_destroyed(Window* window) {
  const auto it = windows_.find(window->label);
  if (it == windows_.end() || it->second.get() != window) return;
  // Taken out of the map first, so lookups by label no longer find a window that is going away.
  // The record itself lives until this function returns.
  auto record = std::move(it->second);
  windows_.erase(it);
  // The view goes after its window, and may still signal on its way out: nothing of it may
  // reach the record freed here.
  g_signal_handlers_disconnect_by_data(record->view, record.get());
  // The message handler was connected to the content manager and not to the view, so it needs a
  // disconnect of its own.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(record->view), record.get());
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(record->label);
  }
  // Posted and not called here, so a callback runs after GTK has finished destroying the window
  // and may open one with the same label.
  for (auto& callback : record->on_destroyed) post_to_main(std::move(callback));
}

std::expected<void, std::string> GtkShell::show_window(std::string_view label) {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  gtk_widget_show((*window)->window);
  return {};
}

std::expected<void, std::string> GtkShell::hide_window(std::string_view label) {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  // The time noted next is what lets tray_event see that this hiding and a tray click belong
  // together.
  gtk_widget_hide((*window)->window);
  (*window)->hidden_at = std::chrono::steady_clock::now();
  return {};
}

std::expected<void, std::string> GtkShell::focus_window(std::string_view label) {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  // A window that can never take the focus is only raised, never activated.
  if (!(*window)->options.focusable) {
    // Without a GDK window there is nothing to raise, and the call still counts as done.
    if (GdkWindow* gdk = gtk_widget_get_window((*window)->window)) gdk_window_raise(gdk);
    return {};
  }
  gtk_window_present(GTK_WINDOW((*window)->window));
  return {};
}

std::expected<void, std::string> GtkShell::unminimize_window(std::string_view label) {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  gtk_window_deiconify(GTK_WINDOW((*window)->window));
  return {};
}

std::expected<void, std::string> GtkShell::close_window(std::string_view label) {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  // The destroy signal runs window_destroyed inside this call, which frees the record; neither it
  // nor a view of its label may be used afterwards.
  gtk_widget_destroy((*window)->window);
  return {};
}

std::expected<bool, std::string> GtkShell::is_window_visible(std::string_view label) {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  // Reports whether the window is shown, not whether it can be seen: one that is covered or
  // minimised still counts as visible.
  return gtk_widget_get_visible((*window)->window) != FALSE;
}

std::expected<void, std::string> GtkShell::set_window_position(std::string_view label,
                                                               shell::PhysicalPosition position) {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  // The position is in physical pixels, while GTK moves windows in logical ones. The scale is that
  // of the monitor containing the point; a point outside every monitor is taken at scale 1.
  double scale = 1.0;
  for (const auto& monitor : monitors()) {
    if (shell::contains(monitor, position)) {
      scale = monitor.scale_factor;
      break;
    }
  }
  if (scale <= 0) scale = 1.0;
  // On a monitor of scale 2, physical x 3000 becomes 1500. The conversion saturates, so a huge
  // value ends at the limit of int instead of overflowing.
  const auto logical = [scale](double value) { return shell::to_i32_saturating(value / scale); };
  gtk_window_move(GTK_WINDOW((*window)->window), logical(position.x), logical(position.y));
  return {};
}

namespace {
shell::Monitor monitor_record(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  // GDK gives logical geometry and a whole-number scale. A monitor of 1920 by 1080 at scale 2 is
  // recorded as 3840 by 2160, with its origin multiplied likewise.
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return shell::Monitor{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                        static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)};
}
}  // namespace

std::expected<shell::PhysicalPosition, std::string> GtkShell::window_position(std::string_view label) {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  gint x = 0;
  gint y = 0;
  gtk_window_get_position(GTK_WINDOW((*window)->window), &x, &y);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr;
  // The reverse of set_window_position: the logical position is multiplied by the scale of the
  // monitor at that point, so 1500 at scale 2 is reported as 3000.
  const double scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
  return shell::PhysicalPosition{x * scale, y * scale};
}

std::optional<shell::Monitor> GtkShell::window_monitor(std::string_view label) {
  auto* window = find(label);
  if (!window) return std::nullopt;
  // Null until the window is realised; create_window does that even for windows that start hidden.
  GdkWindow* surface = gtk_widget_get_window(window->window);
  GdkDisplay* display = gdk_display_get_default();
  if (!surface || !display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, surface);
  if (!monitor) return std::nullopt;
  return monitor_record(monitor);
}

std::expected<void, std::string> GtkShell::set_window_size(std::string_view label, double width, double height) {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes. The
  // upper bound keeps the rounded values well inside int.
  if (!(width > 0) || !(height > 0) || width > 100000 || height > 100000) {
    return std::unexpected("invalid window size");
  }
  const int w = static_cast<int>(std::lround(width));
  const int h = static_cast<int>(std::lround(height));
  (*window)->options.width = width;
  (*window)->options.height = height;
  // A window that cannot be resized follows its content's request, so a resize alone would have no
  // effect; the view's request has to change with it.
  if (!(*window)->options.resizable) gtk_widget_set_size_request(GTK_WIDGET((*window)->view), w, h);
  gtk_window_resize(GTK_WINDOW((*window)->window), w, h);
  return {};
}

std::expected<void, std::string> GtkShell::set_window_always_on_top(std::string_view label, bool on_top) {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  (*window)->options.always_on_top = on_top;
  gtk_window_set_keep_above(GTK_WINDOW((*window)->window), on_top);
  return {};
}

// For an unknown label the callback is dropped without a call. Otherwise it runs once, from the
// main loop, after the window is gone.
void GtkShell::on_window_destroyed(std::string_view label, std::function<void()> callback) {
  if (auto* window = find(label)) window->on_destroyed.push_back(std::move(callback));
}

GtkWindow* GtkShell::gtk_window(std::string_view label) const {
  auto* window = find(label);
  return window ? GTK_WINDOW(window->window) : nullptr;
}

WebKitWebView* GtkShell::web_view(std::string_view label) const {
  auto* window = find(label);
  return window ? window->view : nullptr;
}

void GtkShell::deliver(Window& window, const std::string& script) {
  // No callback is given, so the script's result and any error it throws are not seen here, and
  // the call returns without waiting for the page.
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// --- Monitors and pointer -----------------------------------------------------------


std::vector<shell::Monitor> GtkShell::monitors() {
  std::vector<shell::Monitor> result;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return result;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    // Monitors are listed in GDK's order; the first is not necessarily the primary one.
    result.push_back(monitor_record(gdk_display_get_monitor(display, i)));
  }
  return result;
}

std::optional<shell::Monitor> GtkShell::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some desktops name no primary monitor, so the first one stands in. No monitor at all gives
  // nothing.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return monitor_record(monitor);
}

std::optional<shell::PhysicalPosition> GtkShell::pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The device position is logical, so it is scaled like window_position's and can be compared
  // with the monitor records. Where no monitor is found the scale is 1.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  const double scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
  return shell::PhysicalPosition{x * scale, y * scale};
}

// --- Tray and theme -----------------------------------------------------------------

std::expected<void, std::string> GtkShell::create_tray(shell::TraySpec spec) {
  // The caller's handler stays here and the tray gets a wrapper instead, so each event first
  // passes the debounce in tray_event, and none reaches a shell that is gone.
  on_tray_event_ = std::move(spec.on_tray_event);
  auto alive = alive_;
  spec.on_tray_event = [this, alive](const shell::TrayEvent& event) {
    if (*alive) tray_event(event);
  };
  auto tray = StatusNotifierTray::create(std::move(spec));
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  return {};
}

void GtkShell::tray_event(const shell::TrayEvent& event) {
  if (!on_tray_event_) return;
  // Only left clicks are held back; other buttons and kinds of event go straight on.
  if (event.kind == shell::TrayEvent::Kind::Click && event.button == shell::MouseButton::Left) {
    // The click that took the focus from the popover already closed it.
    if (auto* popover = find("main"); popover && !gtk_widget_get_visible(popover->window) &&
                                      std::chrono::steady_clock::now() - popover->hidden_at < kTrayDebounce) {
      return;
    }
  }
  on_tray_event_(event);
}

void GtkShell::set_tray_icon(std::span<const std::uint8_t> png, bool is_template) {
  if (tray_) tray_->set_icon(png, is_template);
}

void GtkShell::set_tray_tooltip(std::string_view tooltip) {
  if (tray_) tray_->set_tooltip(tooltip);
}

void GtkShell::set_theme(shell::Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  // The desktop's own preference is read once, before the first override. Choosing Dark and later
  // the system theme thus brings that value back and not the Dark set in between.
  if (!initial_prefer_dark_) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    initial_prefer_dark_ = dark;
  }
  const gboolean dark = theme == shell::Theme::Dark    ? TRUE
                        : theme == shell::Theme::Light ? FALSE
                                                       : *initial_prefer_dark_;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// --- The bridge ---------------------------------------------------------------------

void GtkShell::set_command_handler(std::shared_ptr<shell::CommandHandler> handler) { handler_ = std::move(handler); }

void GtkShell::register_operation(std::string name, OperationHandler handler) {
  // Registering a name again replaces the earlier handler. A built-in operation of the same name
  // wins, because run_operation looks here last.
  operations_[std::move(name)] = std::move(handler);
}

std::size_t GtkShell::held_call_bytes(std::string_view label) {
  // Asks the reader thread, which alone may read long_calls_, and waits for the answer. Calls
  // posted earlier are counted first. Called on the reader thread itself, this would wait forever.
  // The promise may be captured by reference because this function does not return before it is
  // set.
  std::promise<std::size_t> held;
  auto answer = held.get_future();
  reader_->post([this, &held, label = std::string(label)] { held.set_value(long_calls_->held_bytes(label)); });
  return answer.get();
}

void GtkShell::handle_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Made first, so every way out below, refusals included, answers the page.
  auto answer = make_reply(reply, message);
  // A call arrives as its JSON text, or in parts when long. Copying one message out of
  // the page's string is all the main thread does with it, and the length check keeps
  // that copy short; the reader thread reads the call, however large or deep, and
  // hands it back here in arrival order to be routed.
  if (!jsc_value_is_string(message)) {
    return answer(std::unexpected("malformed call: the message is not the call's JSON text"));
  }
  double length = 0;
  // Reads the string's length through its property, so an overlong message is refused before any
  // of it is copied.
  if (JSCValue* count = jsc_value_object_get_property(message, "length")) {
    length = jsc_value_to_double(count);
    g_object_unref(count);
  }
  // The comparison is negated so that a length that is not a number is refused as well.
  if (!(length <= static_cast<double>(page_call::kMaxMessageLength))) {
    return answer(std::unexpected(fmt::format(
        "malformed call: a message holds at most {} characters; a longer call is sent in parts",
        page_call::kMaxMessageLength)));
  }
  // The shared pointer frees the copy with g_bytes_unref, on whichever thread lets go of it last.
  std::shared_ptr<GBytes> text(jsc_value_to_string_as_bytes(message), g_bytes_unref);
  const std::size_t bytes = text ? g_bytes_get_size(text.get()) : 0;
  // A page that posts without waiting for its answers piles its messages up here while
  // the reader is busy: they are bounded like the parts the reader holds.
  if (window.unread->load() + bytes > config_.long_calls.max_held_bytes) {
    return answer(std::unexpected(
        fmt::format("too many calls at once: the messages of this window waiting to be read would hold more than {}",
                    common::files::size_text(config_.long_calls.max_held_bytes))));
  }
  *window.unread += bytes;
  auto alive = alive_;
  // Label and origin are taken now, on the main thread, so the access rules judge the page that
  // sent the call even if the view has moved on by the time it is read.
  reader_->post([this, alive, text = std::move(text), bytes, unread = window.unread, label = window.label,
                 origin = origin_of(webkit_web_view_get_uri(window.view)), answer = std::move(answer)]() mutable {
    gsize size = 0;
    const auto* data = text ? static_cast<const char*>(g_bytes_get_data(text.get(), &size)) : nullptr;
    const std::string_view received = data ? std::string_view(data, size) : std::string_view();
    // Its destructor takes the bytes off the window's count on every way out of this task, early
    // returns and exceptions included.
    const UnreadBytes taken{unread, bytes};
    std::expected<page_call::Call, std::string> call;
    if (page_call::is_part(received)) {
      // long_calls_ is the reader thread's alone.
      auto whole = long_calls_->add(label, received);
      // An error ends the call with its text, whereas an empty result below only means that the
      // part was stored; the page gets null for each part but the last.
      if (!whole) return answer(std::unexpected(whole.error()));
      if (!*whole) return answer(Json(nullptr));  // more parts to come
      call = page_call::read(**whole);
    } else {
      call = page_call::read(received);
    }
    // The raw text is no longer needed once the call is read, so it goes before the arguments are
    // parsed into a second form. The view named received must not be used from here on.
    text.reset();
    if (!call) return answer(std::unexpected(call.error()));
    Json args;  // an operation's arguments, read here too; a command reads its own
    // Empty arguments leave args as JSON null, for which the argument readers return their
    // fallbacks.
    if (call->kind == page_call::Call::Kind::Operation && !call->args_json.empty()) {
      auto parsed = common::json::parse(call->args_json);
      if (!parsed) return answer(std::unexpected(fmt::format("malformed call: {}", parsed.error())));
      args = std::move(*parsed);
    }
    // Windows, access rules and handlers belong to the main thread, so the call goes back there.
    // One reader and one queue keep the calls in the order they came.
    post_to_main([this, alive, label = std::move(label), origin = std::move(origin), call = std::move(*call),
                  args = std::move(args), answer = std::move(answer)]() mutable {
      if (!*alive) return;  // the reply answers for itself
      if (call.kind == page_call::Call::Kind::Operation) {
        // A rule that was not configured refuses everything. The check precedes the window lookup
        // and the operation's name, so a refused page does not learn which operations exist.
        if (!config_.is_granted || !config_.is_granted(label, origin, call.name)) {
          return answer(std::unexpected(config_.refusal_text));
        }
        // Looked up afresh, because the window may have closed while the call was being read.
        auto* target = find(label);
        if (!target) return answer(std::unexpected(fmt::format("window {} not found", label)));
        return run_operation(*target, call.name, args, std::move(answer));
      }
      if (!config_.may_invoke_commands || !config_.may_invoke_commands(origin)) {
        return answer(std::unexpected(config_.refusal_text));
      }
      // Commands can arrive before set_command_handler has been called, as the windows may load
      // their pages earlier; they get an error instead of waiting.
      if (!handler_) return answer(std::unexpected("the application is still starting"));
      handler_->invoke(shell::InvokeRequest{label, std::move(call.name), std::move(call.args_json)}, std::move(answer));
    });
  });
}

namespace {

// Carries a page's reply from run_operation to the dialog's response, long after run_operation has
// returned.
struct DialogCall {
  shell::InvokeReply reply;
  bool multiple = false;
};

void file_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes over the object allocated in run_operation, so it is freed on every way out. This relies
  // on the dialog responding once.
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* item = files; item; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
    }
    // GTK hands over both the list and its strings; the paths were copied into the JSON above, so
    // both can go.
    g_slist_free_full(files, g_free);
    // The answer's form follows the request: an array when several files were allowed, even for
    // one file, otherwise a single path. A cancelled dialog leaves null in both cases.
    if (call->multiple) {
      result = paths;
    } else if (!paths.empty()) {
      result = paths[0];
    }
  }
  call->reply(result);
  g_object_unref(dialog);
}

void message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  // Only the OK button answers true; Cancel, Escape and closing the dialog all answer false.
  call->reply(Json(response == GTK_RESPONSE_OK));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void add_filters(GtkFileChooser* chooser, const Json& args) {
  // The key is tested before it is read, because indexing a const JSON object by a missing key is
  // undefined.
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& filter : args["filters"]) {
    if (!filter.is_object()) continue;
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, string_arg(filter, "name").c_str());
    if (filter.contains("extensions") && filter["extensions"].is_array()) {
      for (const auto& extension : filter["extensions"]) {
        if (!extension.is_string()) continue;
        const auto text = extension.get<std::string>();
        // The extension "png" becomes the pattern "*.png", and "*" stays "*" so that files without
        // a dot match too. The temporary string lives until the call ends, and GTK copies the
        // pattern.
        gtk_file_filter_add_pattern(gtk_filter, text == "*" ? "*" : ("*." + text).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

}  // namespace

void GtkShell::run_operation(Window& window, const std::string& operation, const Json& args,
                             shell::InvokeReply reply) {
  const auto& label = window.label;
  // Turns a window method's result into a reply: success becomes null, failure its text. It holds
  // the reply by reference, so it must be used before the reply is moved away.
  auto done = [&reply](std::expected<void, std::string> result) {
    reply(result ? shell::InvokeResult(nullptr) : shell::InvokeResult(std::unexpected(result.error())));
  };
  if (operation == "app:version") return reply(Json(config_.version));
  if (operation == "app:name") return reply(Json(config_.product_name));
  // The shell keeps no list of listeners: emit sends every event to every window, so there is only
  // the call to acknowledge.
  if (operation == "event:listen" || operation == "event:unlisten") return reply(nullptr);
  if (operation == "window:hide") return done(hide_window(label));
  if (operation == "window:show") return done(show_window(label));
  // The record behind window and label is freed inside close_window; after that only the reply is
  // used, and it does not depend on either.
  if (operation == "window:close") return done(close_window(label));
  if (operation == "window:set-size") {
    // A missing width or height reads as 0, which set_window_size refuses, so a page cannot change
    // one side alone.
    return done(set_window_size(label, number_arg(args, "width"), number_arg(args, "height")));
  }
  if (operation == "window:set-position") {
    // Takes the page's numbers as GTK's logical pixels, unlike set_window_position, which expects
    // physical ones and divides by the scale.
    gtk_window_move(GTK_WINDOW(window.window), int_arg(args, "x"), int_arg(args, "y"));
    return reply(nullptr);
  }
  if (operation == "window:set-always-on-top") return done(set_window_always_on_top(label, bool_arg(args, "onTop")));
  if (operation == "window:is-visible") return reply(Json(gtk_widget_get_visible(window.window) != FALSE));
  if (operation == "window:is-focused") return reply(Json(gtk_window_is_active(GTK_WINDOW(window.window)) != FALSE));
  if (operation == "window:start-dragging") {
    if (window.press_button == 0) return reply(std::unexpected("no mouse button is pressed"));
    // The window manager takes the drag over from here and needs the button, position and time of
    // the press that began it.
    gtk_window_begin_move_drag(GTK_WINDOW(window.window), static_cast<gint>(window.press_button), window.press_x,
                               window.press_y, window.press_time);
    return reply(nullptr);
  }
  if (operation == "clipboard:write-text") {
    // Looks the text up directly so that an empty string can be copied, while a missing or
    // non-string value is an error.
    const auto text = args.is_object() ? args.find("text") : args.end();
    if (text == args.end() || !text->is_string()) return reply(std::unexpected("no text to copy"));
    const auto& value = text->get_ref<const std::string&>();
    gtk_clipboard_set_text(gtk_widget_get_clipboard(window.window, GDK_SELECTION_CLIPBOARD), value.data(),
                           static_cast<gint>(value.size()));
    return reply(nullptr);
  }
  if (operation == "process:exit") {
    exit(int_arg(args, "code"));
    return reply(nullptr);
  }
  if (operation == "process:restart") {
    // Set before exit, so the wish to start again is already recorded when the main loop ends.
    relaunch_ = true;
    exit(0);
    return reply(nullptr);
  }
  if (operation == "dialog:open" || operation == "dialog:save") {
    const bool save = operation == "dialog:save";
    const bool directory = bool_arg(args, "directory");
    const auto title = string_arg(args, "title");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), GTK_WINDOW(window.window),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    auto* file_chooser = GTK_FILE_CHOOSER(chooser);
    // The reply moves into the heap object, so this function must not answer any more. Several
    // files make sense only for opening, so the option is ignored for saving.
    auto* call = new DialogCall{std::move(reply), !save && bool_arg(args, "multiple")};
    gtk_file_chooser_set_select_multiple(file_chooser, call->multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
    add_filters(file_chooser, args);
    // An existing folder is opened as it is. For saving, "/home/me/notes.txt" opens "/home/me" and
    // suggests "notes.txt"; if that folder is missing, the name alone is suggested. For opening,
    // the file itself is selected.
    if (const auto path = string_arg(args, "defaultPath"); !path.empty()) {
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(file_chooser, path.c_str());
      } else if (save) {
        gchar* folder = g_path_get_dirname(path.c_str());
        gchar* name = g_path_get_basename(path.c_str());
        if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(file_chooser, folder);
        gtk_file_chooser_set_current_name(file_chooser, name);
        g_free(folder);
        g_free(name);
      } else {
        gtk_file_chooser_set_filename(file_chooser, path.c_str());
      }
    }
    // Connected before the dialog is shown. Showing does not block: the function returns at once
    // and the page's call stays open until the response.
    g_signal_connect(chooser, "response", G_CALLBACK(file_chooser_response), call);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return;
  }
  if (operation == "dialog:message") {
    const auto kind = string_arg(args, "kind");
    const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                : kind == "error" ? GTK_MESSAGE_ERROR
                                                  : GTK_MESSAGE_INFO;
    // The page's text is passed as an argument to "%s" and not as the format, so a percent sign in
    // it is shown as written.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", string_arg(args, "text").c_str());
    const auto title = string_arg(args, "title");
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? config_.product_name.c_str() : title.c_str());
    const auto cancel = string_arg(args, "cancelLabel");
    const auto ok = string_arg(args, "okLabel");
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.empty() ? "Cancel" : cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "OK" : ok.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // From here message_response owns the reply and frees this object.
    auto* call = new DialogCall{std::move(reply), false};
    g_signal_connect(dialog, "response", G_CALLBACK(message_response), call);
    gtk_widget_show(dialog);
    return;
  }
  // Reached only by names that are not built in. The handler takes the reply over and may answer
  // later.
  if (const auto extra = operations_.find(operation); extra != operations_.end()) {
    return extra->second(label, args, std::move(reply));
  }
  reply(std::unexpected(fmt::format("{} is not available", operation)));
}

// --- Schemes ------------------------------------------------------------------------

void GtkShell::serve_page(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Set before the first branch, so the 404 answers carry the same policy as the pages.
  soup_message_headers_append(headers, "Content-Security-Policy", config_.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The host is checked too, so an address with another host under the same scheme finds no page.
  if (origin_of(uri) != "tallowmere://localhost" || !config_.find_page) {
    return finish_with_status(request, 404, "Not Found", "not found", "text/plain", headers);
  }
  auto page = config_.find_page(path ? path : "/");
  if (!page) return finish_with_status(request, 404, "Not Found", "not found", "text/plain", headers);
  finish_with_status(request, 200, "OK", page->bytes, page->mime.c_str(), headers);
}

void GtkShell::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // A page's origin differs from that of its assets, so without this header its scripts could not
  // read them; the next one lets them see the range and length as well.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "tallowmere://localhost");
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Content-Length");
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The preflight a browser may send before a cross-origin request with a Range header. It is
  // answered before the path is looked at, so it does not tell whether a file exists.
  if (method && std::string_view(method) == "OPTIONS") {
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, HEAD");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Range");
    return finish_with_status(request, 204, "No Content", "", "text/plain", headers);
  }
  const char* home = g_get_home_dir();
  // Starts as an error, so a foreign host, a missing home directory or a missing path ends in the
  // 403 below without a lookup.
  std::expected<std::filesystem::path, std::string> file = std::unexpected(std::string("not a file path"));
  if (origin_of(uri) == "asset://localhost" && home && path) file = assets::resolve(path, home);
  if (!file) {
    common::log::warn(kShellLogTarget, "refused the local file {}: {}", uri ? uri : "", file.error());
    return finish_with_status(request, 403, "Forbidden", "forbidden", "text/plain", headers);
  }
  // These three release themselves on each return below; the responses hold their own reference to
  // a stream they still read.
  g_autoptr(GFile) gfile = g_file_new_for_path(file->c_str());
  g_autoptr(GFileInputStream) stream = g_file_read(gfile, nullptr, nullptr);
  g_autoptr(GFileInfo) info =
      stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr) : nullptr;
  if (!stream || !info) return finish_with_status(request, 404, "Not Found", "not found", "text/plain", headers);
  const auto size = static_cast<std::uint64_t>(g_file_info_get_size(info));
  gchar* content_type = g_content_type_guess(file->c_str(), nullptr, 0, nullptr);
  gchar* mime = content_type ? g_content_type_get_mime_type(content_type) : nullptr;
  const std::string mime_text = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(content_type);

  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_text = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  // Three outcomes in one value: no Range header leaves the empty optional and sends the whole
  // file, a usable range fills it, and an error gives 416.
  std::expected<std::optional<assets::ByteRange>, assets::RangeError> range = std::optional<assets::ByteRange>();
  if (range_text) range = assets::parse_range(range_text, size);
  if (!range) {
    soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
    return finish_with_status(request, 416, "Range Not Satisfiable", "", "text/plain", headers);
  }

  GInputStream* body = G_INPUT_STREAM(stream);
  std::uint64_t length = size;
  int status = 200;
  if (*range) {
    // Both ends are inclusive: bytes 0 to 99 are 100 bytes, hence the + 1 in the lengths below.
    auto [first, last] = **range;
    // A bounded range is read whole into memory: at most this much per answer (a
    // shorter range than asked for is a valid answer; players ask again).
    constexpr std::uint64_t kMaxChunk = 8u << 20;
    // A request for the first 10 MiB of a 20 MiB file is cut to bytes 0 to 8388607, which is 8
    // MiB. A range that reaches the end of the file is not cut, because it is streamed and not
    // held in memory.
    if (last + 1 < size && last - first + 1 > kMaxChunk) last = first + kMaxChunk - 1;
    length = last - first + 1;
    status = 206;
    soup_message_headers_append(headers, "Content-Range", fmt::format("bytes {}-{}/{}", first, last, size).c_str());
    // Moves the file stream to the first byte asked for; the bounded read and the streamed answer
    // below both start from there.
    if (!g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(first), G_SEEK_SET, nullptr, nullptr)) {
      return finish_with_status(request, 500, "Internal Server Error", "", "text/plain", headers);
    }
    if (last + 1 < size) {
      // A bounded range is read whole, so the stream ends where the range does.
      std::string bytes(length, '\0');
      gsize read = 0;
      g_input_stream_read_all(body, bytes.data(), bytes.size(), &read, nullptr, nullptr);
      bytes.resize(read);
      return finish_with_status(request, status, "Partial Content", bytes, mime_text.c_str(), headers);
    }
  }
  // Reached for the whole file or a range running to its end, where the stream's end and the
  // answer's end coincide, so WebKit can read straight from the file.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 206 ? "Partial Content" : "OK");
  webkit_uri_scheme_response_set_content_type(response, mime_text.c_str());
  soup_message_headers_replace(headers, "Content-Type", mime_text.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace platform::desktop
