// A tray host for the tests: owns org.kde.StatusNotifierWatcher on the session bus and
// prints "owned" once it does, then "registered SERVICE" for every item that
// registers. The roads open the item's menu themselves (com.canonical.dbusmenu).
//
// With --panel dark|light it also draws the last registered item on a panel of its
// own, as desktop tray hosts do: the item's icon by name from the icon theme (the
// item's IconThemePath first), a symbolic icon recoloured to the panel's foreground,
// else the item's pixmap. It prints "panel XID" once the panel is on screen and
// "drawn icon-name NAME" or "drawn pixmap" each time a new icon is on screen.
// Ends when its standard input closes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

namespace {

// One GLib main loop drives everything, and the callbacks share a single Host on main's stack.
// method_call reports a registration and, when there is a panel, passes the item to watch_item,
// which subscribes to its icon signal and has read_item fetch its properties. The reply arrives
// later in draw_item, which picks an icon and queues a redraw; panel_drawn sees that frame and
// schedules report_drawn to print. The loop ends when standard input closes or the bus name is
// lost.
constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr int kIconSize = 24;

struct PanelColours {
  const char* background;
  const char* foreground;
};
// GNOME's black top bar and a light panel with a dark foreground.
constexpr PanelColours kDark{"#000000", "#ffffff"};
constexpr PanelColours kLight{"#eff0f1", "#232629"};

struct Host {
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  // Null means no panel was asked for: GTK is then never initialised, and window and image stay
  // null.
  const PanelColours* panel = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* image = nullptr;
  std::string item_name;
  std::string item_path;
  // Zero stands for no subscription, which GDBus never hands out as an id.
  guint icon_signal = 0;
  std::string pending_report;  // printed once the new icon is on screen
  bool panel_reported = false;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The largest of the item's ARGB32 pixmaps (network byte order) as a pixbuf.
GdkPixbuf* pixbuf_from_pixmaps(GVariant* pixmaps) {
  GdkPixbuf* best = nullptr;
  GVariantIter iter;
  g_variant_iter_init(&iter, pixmaps);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands over a new reference to the byte array on every round, released at the end of the
  // loop body.
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    gsize size = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
    // The byte count must match exactly, so the copy below can't read past the array: 24 x 24
    // needs 2304 bytes. The product is taken in gsize to keep large sizes from overflowing int.
    // Entries that don't match are skipped, and of equal widths the first one stays.
    if (width > 0 && height > 0 && size == static_cast<gsize>(width) * static_cast<gsize>(height) * 4 &&
        (!best || width > gdk_pixbuf_get_width(best))) {
      if (best) g_object_unref(best);
      best = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
      guint8* pixels = gdk_pixbuf_get_pixels(best);
      // Rows of a pixbuf may be padded, so the target steps by its row stride, while the source
      // rows are packed at width * 4.
      const int stride = gdk_pixbuf_get_rowstride(best);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const guint8* from = argb + (y * width + x) * 4;
          guint8* to = pixels + y * stride + x * 4;
          // Alpha moves from first to last: the bytes 80 ff 00 10 become ff 00 10 80.
          to[0] = from[1];
          to[1] = from[2];
          to[2] = from[3];
          to[3] = from[0];
        }
      }
    }
    g_variant_unref(bytes);
  }
  // Null when no entry had a usable size; otherwise the caller owns the reference.
  return best;
}

// The icon by name, recoloured when it is a symbolic one; null when the theme lacks it.
GdkPixbuf* pixbuf_from_theme(const Host& host, const char* name, const char* theme_path) {
  if (!name || !*name) return nullptr;
  // A new theme object for each lookup keeps one item's search path from affecting the next item.
  GtkIconTheme* theme = gtk_icon_theme_new();
  if (theme_path && *theme_path) gtk_icon_theme_prepend_search_path(theme, theme_path);
  GdkPixbuf* pixbuf = nullptr;
  if (GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name, kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE)) {
    GdkRGBA foreground;
    gdk_rgba_parse(&foreground, host.panel->foreground);
    GError* error = nullptr;
    // Only symbolic icons take the foreground colour; others load with their own colours. On
    // failure the result is null, and draw_item turns to the pixmaps.
    pixbuf = gtk_icon_info_load_symbolic(info, &foreground, nullptr, nullptr, nullptr, nullptr, &error);
    if (error) {
      std::fprintf(stderr, "tray host: %s: %s\n", name, error->message);
      g_error_free(error);
    }
    g_object_unref(info);
  }
  g_object_unref(theme);
  return pixbuf;
}

// Chooses the theme icon first and the pixmaps second. The "&s" strings are borrowed from
// properties, so read_item may release that only after this returns; a missing key leaves its
// pointer null.
void draw_item(Host& host, GVariant* properties) {
  const char* name = nullptr;
  const char* theme_path = nullptr;
  g_variant_lookup(properties, "IconName", "&s", &name);
  g_variant_lookup(properties, "IconThemePath", "&s", &theme_path);
  GdkPixbuf* pixbuf = pixbuf_from_theme(host, name, theme_path);
  std::string how = pixbuf ? std::string("icon-name ") + name : "pixmap";
  if (!pixbuf) {
    if (GVariant* pixmaps = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
      GdkPixbuf* full = pixbuf_from_pixmaps(pixmaps);
      if (full) {
        pixbuf = gdk_pixbuf_scale_simple(full, kIconSize, kIconSize, GDK_INTERP_BILINEAR);
        g_object_unref(full);
      }
      g_variant_unref(pixmaps);
    }
  }
  // The image takes its own reference, so ours is dropped next. A null pixbuf clears the image.
  gtk_image_set_from_pixbuf(GTK_IMAGE(host.image), pixbuf);
  if (pixbuf) g_object_unref(pixbuf);
  // Set before the redraw is queued, because panel_drawn looks at this text to decide whether a
  // report is due.
  host.pending_report = "drawn " + how;
  gtk_widget_queue_draw(host.window);
}

// Fetches all properties in one asynchronous call, so the loop keeps running while the item
// answers, for at most 30 seconds. On an error the reason goes to standard error and the panel
// keeps the icon it shows. The callback holds a plain pointer to host, which must outlive the
// call.
void read_item(Host& host) {
  g_dbus_connection_call(
      host.connection, host.item_name.c_str(), host.item_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", kItemInterface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          std::fprintf(stderr, "tray host: reading the item failed: %s\n", error ? error->message : "?");
          if (error) g_error_free(error);
          return;
        }
        GVariant* properties = g_variant_get_child_value(reply, 0);
        draw_item(*static_cast<Host*>(data), properties);
        g_variant_unref(properties);
        g_variant_unref(reply);
      },
      &host);
}

void icon_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
  // The signal's own arguments aren't used; the properties are read afresh.
  read_item(*static_cast<Host*>(data));
}

void watch_item(Host& host, const std::string& name, const std::string& path) {
  // Dropping the old subscription first leaves just the last registered item able to cause a
  // redraw.
  if (host.icon_signal) g_dbus_connection_signal_unsubscribe(host.connection, host.icon_signal);
  host.item_name = name;
  host.item_path = path;
  host.icon_signal = g_dbus_connection_signal_subscribe(host.connection, name.c_str(), kItemInterface, "NewIcon",
                                                        path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        icon_changed, &host, nullptr);
  read_item(host);
}

void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* host = static_cast<Host*>(data);
  const gchar* service = nullptr;
  // GDBus checks the arguments against the introspection XML before calling, so the "(s)" shape
  // holds here. The string is borrowed from parameters.
  g_variant_get(parameters, "(&s)", &service);
  // An item may name itself by its path only; its bus name is then the sender's.
  const bool by_path = !service || service[0] == '/';
  say(std::string("registered ") + (by_path ? sender : service));
  // The method has no output arguments, so a null value completes the call. This also gives up the
  // invocation, which must not be used afterwards.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (host->panel) {
    // A service of "/Item" sent by ":1.42" is read at ":1.42" under "/Item", whereas
    // "org.example.App" is read under the default path "/StatusNotifierItem".
    watch_item(*host, by_path ? sender : service, by_path && service ? service : "/StatusNotifierItem");
  }
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer) {
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The XML declares just one other property, the boolean one.
  return g_variant_new_boolean(TRUE);
}

// After a frame with a new icon: once the X server has it, the line goes out.
gboolean report_drawn(gpointer data) {
  auto* host = static_cast<Host*>(data);
  gdk_display_sync(gtk_widget_get_display(host->window));
  if (!host->panel_reported) {
    host->panel_reported = true;
    say("panel " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(host->window))));
  }
  // Empty when the first frame came before any item, or when two frames each queued a report and
  // the earlier one has printed the text.
  if (!host->pending_report.empty()) {
    say(host->pending_report);
    host->pending_report.clear();
  }
  return G_SOURCE_REMOVE;
}

// Connected after the default handler, so the children have been painted by now. The frame itself
// is not finished yet, hence the idle callback, which runs at a lower priority than GTK's redraw.
// Frames with nothing new to report queue nothing.
gboolean panel_drawn(GtkWidget*, cairo_t*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (!host->panel_reported || !host->pending_report.empty()) g_idle_add(report_drawn, host);
  return FALSE;
}

void make_panel(Host& host) {
  host.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(host.window), "tray host panel");
  gtk_window_set_decorated(GTK_WINDOW(host.window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(host.window), 96, 32);
  gtk_window_move(GTK_WINDOW(host.window), 0, 0);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rules = std::string("window { background-color: ") + host.panel->background + "; }";
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  // The provider goes on this window's style context alone, which keeps its own reference to it.
  gtk_style_context_add_provider(gtk_widget_get_style_context(host.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  host.image = gtk_image_new();
  gtk_widget_set_size_request(host.image, kIconSize, kIconSize);
  gtk_container_add(GTK_CONTAINER(host.window), host.image);
  g_signal_connect_after(host.window, "draw", G_CALLBACK(panel_drawn), &host);
  gtk_widget_show_all(host.window);
}

gboolean input_closed(GIOChannel*, GIOCondition, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  Host host;
  // Stops one short of the end so that a value always follows the option. "light" picks the light
  // panel and every other value the dark one; if the option is repeated, the last one counts.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--panel") == 0) host.panel = std::strcmp(argv[i + 1], "light") == 0 ? &kLight : &kDark;
  }
  // GTK is started just for the panel, so without the option the program needs no display.
  if (host.panel && !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "tray host: no display for the panel\n");
    return 1;
  }
  host.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!host.connection) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // can call it at once.
  g_dbus_connection_register_object(host.connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &host,
                                    nullptr, nullptr);
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(node);
  host.loop = g_main_loop_new(nullptr, FALSE);
  // The window and image must exist before the first item can register, since draw_item uses both.
  if (host.panel) make_panel(host);
  // The second callback also runs when the name can't be acquired, so the program ends instead of
  // waiting without it.
  g_bus_own_name_on_connection(
      host.connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { say("owned"); },
      [](GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); },
      host.loop, nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), [](GIOChannel* channel,
      GIOCondition condition, gpointer loop) -> gboolean {
        if (condition & (G_IO_HUP | G_IO_ERR)) return input_closed(channel, condition, loop);
        gchar buffer[256];
        gsize read = 0;
        // Input is read and thrown away; left unread, it would make the watch fire again and
        // again. End of file gives a status other than normal and ends the loop.
        if (g_io_channel_read_chars(channel, buffer, sizeof buffer, &read, nullptr) != G_IO_STATUS_NORMAL ||
            read == 0) {
          return input_closed(channel, condition, loop);
        }
        return G_SOURCE_CONTINUE;
      }, host.loop);
  g_main_loop_run(host.loop);
  g_io_channel_unref(input);
  // The signal callback points at host, so it is removed before host goes out of scope.
  if (host.icon_signal) g_dbus_connection_signal_unsubscribe(host.connection, host.icon_signal);
  if (host.window) gtk_widget_destroy(host.window);
  g_main_loop_unref(host.loop);
  g_object_unref(host.connection);
  return 0;
}
