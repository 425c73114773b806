// The floor the desktop program is measured against: a bare GTK 3 + WebKitGTK window
// program showing the same built pages through a custom scheme, every view related to the
// first (one web process), the start-up windows hidden as the program keeps them, and a
// stub in place of the bridge. Nothing else runs in it.
//
//   desktop_floor UI_DIST_DIR
//
// Prints "ready" once both start-up pages have loaded. Its actions, activated over the
// session bus (org.gtk.Actions on /org/tallowmere/Floor), open a new 800x600 window like
// the program's capture window: "open-small" with a small page of text, "open-capture"
// with the capture page, "open-capture-loaded" the same, shown once its page has loaded, and
// "open-capture-static" a copy of the capture page holding the markup it last rendered, and
// "open-capture-markup" that copy without the page's code.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kSmallPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title></head>"
    "<body style=\"font: 15px sans-serif; margin: 24px\"><h1>Capture</h1>"
    "<p>A small page with a heading and a line of text.</p></body></html>";

// Every call answers, none ever fails and nothing is asked of a native side.
constexpr const char* kStubBridge = R"JS(
(() => {
  const never = () => new Promise(() => {});
  const done = () => Promise.resolve();
  const unlisten = () => Promise.resolve(() => {});
  window.__TALLOWMERE__ = {
    invoke: never,
    listen: unlisten,
    dispatch() {},
    window: { hide: done, show: done, setSize: done, setPosition: done, setAlwaysOnTop: done,
              startDragging: done, onFocusChanged: unlisten, onDragDrop: unlisten },
    dialog: { open: never, save: never, message: never },
    convertFileSrc: (path) => path,
    app: { version: "", name: "Tallowmere" },
    process: { exit: never, relaunch: never },
    updater: { check: () => Promise.resolve(null) },
    clipboard: { writeText: done },
  };
})();
)JS";

struct Floor {
  std::string dist;
  GtkApplication* application = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitWebView* first = nullptr;
  int loading = 0;
  // The capture page's markup as it last rendered, for a copy of the page that holds it.
  std::string snapshot;
};

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* suffix) {
    const std::string s(suffix);
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/floor-small.html") {
    GInputStream* stream = g_memory_input_stream_new_from_data(kSmallPage, -1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
    g_object_unref(stream);
    return;
  }
  if (path == "/floor-capture-static.html" || path == "/floor-capture-markup.html") {
    gchar* page = nullptr;
    std::string text;
    if (g_file_get_contents((floor->dist + "/capture.html").c_str(), &page, nullptr, nullptr)) text = page;
    g_free(page);
    if (path == "/floor-capture-markup.html") {
      // The markup and its styles alone: no line that loads code.
      std::string kept;
      for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.find("<script") == std::string::npos && line.find("modulepreload") == std::string::npos) {
          kept += line + "\n";
        }
        at = end + 1;
      }
      text = kept;
    }
    if (const auto at = text.find("<div id=\"root\">"); at != std::string::npos) {
      text.insert(at + 15, floor->snapshot);
    }
    auto* bytes = g_strdup(text.c_str());
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(text.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(text.size()), "text/html");
    g_object_unref(stream);
    return;
  }
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) path = "/missing";
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((floor->dist + path).c_str(), &bytes, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(path));
  g_object_unref(stream);
}

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  if (event != WEBKIT_LOAD_FINISHED || floor->loading <= 0) return;
  if (--floor->loading == 0) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

WebKitWebView* make_view(Floor& floor) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kStubBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  auto* view = WEBKIT_WEB_VIEW(
      floor.first ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", floor.first, "user-content-manager", content,
                                 nullptr)
                  : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", floor.context, "user-content-manager", content,
                                 nullptr));
  g_object_unref(content);
  if (!floor.first) floor.first = view;
  return view;
}

GtkWidget* open_window(Floor& floor, const char* path, int width, int height, bool transparent, bool visible) {
  GtkWidget* window = gtk_application_window_new(floor.application);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)); rgba && transparent) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  gtk_window_set_title(GTK_WINDOW(window), "Tallowmere");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  WebKitWebView* view = make_view(floor);
  if (transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, (std::string("tallowmere://localhost/") + path).c_str());
  if (visible) gtk_widget_show(window);
  return GTK_WIDGET(view);
}

void open_small(GSimpleAction*, GVariant*, gpointer data) {
  open_window(*static_cast<Floor*>(data), "floor-small.html", 800, 600, false, true);
}

void snapshot_taken(GObject* view, GAsyncResult* result, gpointer data) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!value) return;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    static_cast<Floor*>(data)->snapshot = text;
    g_free(text);
  }
  g_object_unref(value);
}

// Once the capture page has loaded and rendered, its markup is kept.
void capture_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  struct Pending {
    GWeakRef view;
    Floor* floor;
  };
  auto* pending = new Pending{{}, static_cast<Floor*>(data)};
  g_weak_ref_init(&pending->view, view);
  g_timeout_add_once(500, [](gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (GObject* view = static_cast<GObject*>(g_weak_ref_get(&pending->view))) {
      const char* script = "document.getElementById('root').innerHTML";
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr,
                                          snapshot_taken, pending->floor);
      g_object_unref(view);
    }
    g_weak_ref_clear(&pending->view);
    delete pending;
  }, pending);
}

void open_capture(GSimpleAction*, GVariant*, gpointer data) {
  GtkWidget* view = open_window(*static_cast<Floor*>(data), "capture.html?view=capture", 800, 600, false, true);
  g_signal_connect(view, "load-changed", G_CALLBACK(capture_loaded), data);
}

// The capture page with its last rendered markup already in the document.
void open_capture_static(GSimpleAction*, GVariant*, gpointer data) {
  open_window(*static_cast<Floor*>(data), "floor-capture-static.html?view=capture", 800, 600, false, true);
}

// That markup with its styles and without the page's code.
void open_capture_markup(GSimpleAction*, GVariant*, gpointer data) {
  open_window(*static_cast<Floor*>(data), "floor-capture-markup.html", 800, 600, false, true);
}

// The same, the window shown only once its page has loaded (at most 1 s after opening).
void show_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

void open_capture_loaded(GSimpleAction*, GVariant*, gpointer data) {
  GtkWidget* view = open_window(*static_cast<Floor*>(data), "capture.html?view=capture", 800, 600, false, false);
  g_signal_connect(view, "load-changed", G_CALLBACK(show_loaded), nullptr);
  auto* toplevel = new GWeakRef;
  g_weak_ref_init(toplevel, gtk_widget_get_toplevel(view));
  g_timeout_add_once(1000, [](gpointer data) {
    auto* weak = static_cast<GWeakRef*>(data);
    if (GObject* window = static_cast<GObject*>(g_weak_ref_get(weak))) {
      gtk_widget_show(GTK_WIDGET(window));
      g_object_unref(window);
    }
    g_weak_ref_clear(weak);
    delete weak;
  }, toplevel);
}

void activate(GApplication*, gpointer data) {
  auto& floor = *static_cast<Floor*>(data);
  if (floor.first) return;
  g_application_hold(G_APPLICATION(floor.application));  // lives with its hidden windows
  floor.loading = 2;
  for (const char* path : {"index.html", "overlay.html"}) {
    GtkWidget* view = open_window(floor, path, path[0] == 'i' ? 320 : 240, path[0] == 'i' ? 400 : 48, true, false);
    g_signal_connect(view, "load-changed", G_CALLBACK(loaded), &floor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s UI_DIST_DIR\n", argv[0]);
    return 2;
  }
  Floor floor;
  floor.dist = argv[1];
  floor.application = gtk_application_new("org.tallowmere.Floor", G_APPLICATION_DEFAULT_FLAGS);
  floor.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(floor.context, "tallowmere", serve, &floor, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(floor.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tallowmere");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tallowmere");
  const GActionEntry actions[] = {{"open-small", open_small, nullptr, nullptr, nullptr, {}},
                                  {"open-capture", open_capture, nullptr, nullptr, nullptr, {}},
                                  {"open-capture-loaded", open_capture_loaded, nullptr, nullptr, nullptr, {}},
                                  {"open-capture-static", open_capture_static, nullptr, nullptr, nullptr, {}},
                                  {"open-capture-markup", open_capture_markup, nullptr, nullptr, nullptr, {}}};
  g_action_map_add_action_entries(G_ACTION_MAP(floor.application), actions, G_N_ELEMENTS(actions), &floor);
  g_signal_connect(floor.application, "activate", G_CALLBACK(activate), &floor);
  const int status = g_application_run(G_APPLICATION(floor.application), 1, argv);
  g_object_unref(floor.context);
  g_object_unref(floor.application);
  return status;
}
