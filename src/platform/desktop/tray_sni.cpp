// org.kde.StatusNotifierItem over GDBus; the menu through libdbusmenu-glib's server.
#include "platform/desktop/tray_sni.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "common/log.hpp"
#include "common/paths.hpp"

namespace platform::desktop {

// The icon as the protocol carries it (outside the unnamed namespace: the state below holds one).
struct TrayPixmap {
  // Both sizes stay 0 and argb stays empty when there is no image, which is what decode_png
  // returns for empty or unreadable input.
  int width = 0;
  int height = 0;
  // Four bytes per pixel in the order A, R, G, B, rows from the top without padding: a 22 by 22
  // icon takes 1936 bytes.
  std::vector<std::uint8_t> argb;  // network byte order, as the protocol wants
};

namespace {

constexpr std::string_view kTrayLogTarget = "tallowmere::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// What GDBus checks calls against and shows to hosts. A property added here needs a branch in
// get_property, and a method whose arguments are not two integers needs its own case in
// method_call before the arguments are unpacked.
constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

TrayPixmap decode_png(std::span<const std::uint8_t> png) {
  TrayPixmap pixmap;
  if (png.empty()) return pixmap;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return pixmap;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  // Closed even after a failed write, since a loader must be closed before its last reference
  // goes. Closing also reports a truncated image, so both results have to be true.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  // The loader owns this pixbuf, so it is not unreferenced here and is used only while the loader
  // lives.
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) {
    // Makes a new pixbuf that has an alpha channel in any case, so the loop can count on four
    // bytes per pixel; an image without alpha becomes opaque.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    pixmap.width = gdk_pixbuf_get_width(rgba);
    pixmap.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    pixmap.argb.reserve(static_cast<std::size_t>(pixmap.width * pixmap.height * 4));
    for (int y = 0; y < pixmap.height; ++y) {
      // Rows are found through the stride because a pixbuf may pad them.
      const guchar* row = pixels + y * stride;
      for (int x = 0; x < pixmap.width; ++x) {
        const guchar* p = row + x * 4;
        // GdkPixbuf stores R, G, B, A, so alpha moves to the front: 10, 20, 30, 255 becomes 255,
        // 10, 20, 30.
        pixmap.argb.insert(pixmap.argb.end(), {p[3], p[0], p[1], p[2]});
      }
    }
    g_object_unref(rgba);
  } else {
    common::log::warn(kTrayLogTarget, "the tray image is not a PNG");
  }
  g_object_unref(loader);
  return pixmap;
}

// The icon theme folder that holds the symbolic icons, beside the program in a build
// folder (icons/) as in an install prefix (share/icons/): what hosts add to their theme
// search path. Empty when no folder holds all of them.
std::string find_icon_theme_path(const std::vector<shell::TraySymbolicIcon>& icons) {
  // Without this test, all_of would hold for an empty list and the first candidate would be
  // returned whether or not it exists.
  if (icons.empty()) return {};
  auto executable = common::paths::current_executable();
  if (!executable) return {};
  const auto folder = executable->parent_path();
  // For a program in /usr/bin the candidates are /usr/bin/icons and then /usr/share/icons, once
  // the ".." is normalised away.
  for (const auto& candidate : {folder / "icons", folder / ".." / "share" / "icons"}) {
    const bool complete = std::ranges::all_of(icons, [&](const shell::TraySymbolicIcon& icon) {
      // The error_code overload makes an unreadable folder count as a missing icon instead of
      // throwing.
      std::error_code error;
      return std::filesystem::is_regular_file(
          candidate / "hicolor" / "scalable" / "status" / (icon.icon_name + ".svg"), error);
    });
    if (complete) return candidate.lexically_normal().string();
  }
  common::log::warn(kTrayLogTarget, "no symbolic tray icons beside {}; the tray shows its images as they are",
                    executable->string());
  return {};
}

// Builds the protocol's list of images with one entry, or with none when there is no image; the
// list type is given up front so that an empty list is still valid. The result is a floating
// reference that the receiver takes over.
GVariant* pixmap_variant(const TrayPixmap& pixmap) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (!pixmap.argb.empty()) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

// Everything the bus callbacks work on. They hold its raw address, which stays valid when create
// moves the unique_ptr into the tray, because only the ownership moves.
struct StatusNotifierTray::State {
  shell::TraySpec spec;
  std::string bus_name;
  TrayPixmap icon;
  // The symbolic icon shown in place of the image, when the image is a template one.
  std::string icon_name;
  std::string icon_theme_path;
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  guint owner = 0;
  guint watcher = 0;
  bool name_acquired = false;
  bool watcher_present = false;
  bool menu_ready = false;
  // The bus lookup below outlives nothing: the tray going first leaves it a null state.
  struct Lookup {
    State* state;
  };
  // Borrowed: the lookup's callback frees it. The pointer is non-null only while that callback is
  // outstanding, so the destructor knows whether there is someone to tell.
  Lookup* lookup = nullptr;
  bool warned = false;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;

  // Depends on icon_theme_path, so create sets that first. The image is decoded even when a
  // symbolic name is found, since hosts can read both.
  void set_image(std::span<const std::uint8_t> png, bool is_template) {
    icon = decode_png(png);
    icon_name.clear();
    if (!is_template || icon_theme_path.empty()) return;
    for (const auto& symbolic : spec.symbolic_icons) {
      // Symbolic icons are recognised by comparing the PNG bytes in full. If two entries hold the
      // same bytes, the later one wins; if none matches, the name stays empty and the image is
      // shown.
      if (std::ranges::equal(symbolic.png, png)) icon_name = symbolic.icon_name;
    }
  }

  void emit_signal(const char* name, GVariant* parameters = nullptr) {
    // Without a session bus the tray still exists, and its setters come through here without
    // effect.
    if (!connection) return;
    g_dbus_connection_emit_signal(connection, nullptr, kItemPath, "org.kde.StatusNotifierItem", name, parameters,
                                  nullptr);
  }

  // Called after each of the three asynchronous answers: name acquired, watcher seen, menu ready.
  // They come in no fixed order, so each sets its flag and the last one gets past this test. When
  // the watcher goes and comes back, the other flags are still set and the item registers again
  // with the new one.
  void register_with_watcher() {
    if (!connection || !name_acquired || !watcher_present || !menu_ready) return;
    g_dbus_connection_call(connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &State::registered, this);
  }

  // Leaves its user data alone, so a reply that arrives after the tray was destroyed does no harm.
  static void registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      g_variant_unref(reply);
    } else {
      common::log::warn(kTrayLogTarget, "the tray could not register: {}", error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<State*>(data);
    using shell::TrayEvent;
    gint32 x = 0;
    gint32 y = 0;
    const std::string_view name = method;
    // Scroll carries an integer and a string, so it must be handled before the "(ii)" unpacking
    // below, which fits the other three methods. It is answered and otherwise ignored.
    if (name == "Scroll") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    g_variant_get(parameters, "(ii)", &x, &y);
    // Answered before the callback runs, so the host does not wait for whatever the program does
    // with the click.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!state->spec.on_tray_event) return;
    const shell::PhysicalPosition position{static_cast<double>(x), static_cast<double>(y)};
    if (name == "Activate") {
      state->spec.on_tray_event(TrayEvent{TrayEvent::Kind::Click, shell::MouseButton::Left, shell::ButtonState::Up,
                                          position});
    } else if (name == "SecondaryActivate") {
      state->spec.on_tray_event(TrayEvent{TrayEvent::Kind::Click, shell::MouseButton::Middle,
                                          shell::ButtonState::Up, position});
    } else if (name == "ContextMenu") {
      // The host opens the menu itself.
      state->spec.on_tray_event(TrayEvent{TrayEvent::Kind::Click, shell::MouseButton::Right, shell::ButtonState::Up,
                                          position});
    }
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError**, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(state->spec.id.c_str());
    if (name == "Title") return g_variant_new_string(state->spec.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(state->icon_name.c_str());
    // The folder is given only together with an icon name; for a plain image both are empty and
    // the host uses IconPixmap.
    if (name == "IconThemePath") {
      return g_variant_new_string(state->icon_name.empty() ? "" : state->icon_theme_path.c_str());
    }
    if (name == "IconPixmap") return pixmap_variant(state->icon);
    if (name == "ToolTip") {
      // The four parts are icon name, icon images, title and text. Only the title is filled, from
      // the tooltip.
      GVariant* children[] = {g_variant_new_string(""), pixmap_variant(TrayPixmap{}),
                              g_variant_new_string(state->spec.tooltip.c_str()), g_variant_new_string("")};
      return g_variant_new_tuple(children, 4);
    }
    // Tells the host to open the menu on a left click instead of calling Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(state->spec.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static void menu_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* state = static_cast<State*>(data);
    // The id travels on the menu item itself, so this one handler serves all entries.
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tallowmere-id"));
    if (id && state->spec.on_menu_item) state->spec.on_menu_item(id);
  }

  // Stops the sources of callbacks before the members they use are destroyed. The connection goes
  // last because removing the object needs it. Each step is guarded, since create can stop early
  // with some of these still unset.
  ~State() {
    // The lookup cannot be recalled, so its record is told that the state is gone and its callback
    // then only frees the record.
    if (lookup) lookup->state = nullptr;
    if (watcher) g_bus_unwatch_name(watcher);
    if (owner) g_bus_unown_name(owner);
    if (registration && connection) g_dbus_connection_unregister_object(connection, registration);
    if (menu_server) g_object_unref(menu_server);
    if (menu_root) g_object_unref(menu_root);
    if (connection) g_object_unref(connection);
  }
};

StatusNotifierTray::StatusNotifierTray(std::unique_ptr<State> state) : state_(std::move(state)) {}
StatusNotifierTray::~StatusNotifierTray() = default;

const std::string& StatusNotifierTray::bus_name() const { return state_->bus_name; }

// Sets up data and menu, connects to the session bus, then starts the requests that lead to
// registration. A missing bus gives a working but invisible tray, while a failure to export the
// item is an error. Success does not mean the icon shows yet: the answers come later, through the
// main loop.
std::expected<std::unique_ptr<StatusNotifierTray>, std::string> StatusNotifierTray::create(shell::TraySpec spec) {
  auto state = std::make_unique<State>();
  state->spec = std::move(spec);
  state->icon_theme_path = find_icon_theme_path(state->spec.symbolic_icons);
  state->set_image(state->spec.icon_png, state->spec.icon_is_template);
  static int counter = 0;
  // The counter keeps names apart within one process: for process 4321 the second tray is
  // org.kde.StatusNotifierItem-4321-2.
  state->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);

  // The menu: one item per entry, in order, enabled, without accelerators.
  state->menu_root = dbusmenu_menuitem_new();
  for (const auto& entry : state->spec.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    // The item keeps its own copy of the id and frees it with g_free when the item goes.
    g_object_set_data_full(G_OBJECT(item), "tallowmere-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(State::menu_activated), state.get());
    dbusmenu_menuitem_child_append(state->menu_root, item);
    // The parent holds its own reference to the child, so the one from creation is dropped.
    g_object_unref(item);
  }

  GError* error = nullptr;
  state->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!state->connection) {
    common::log::warn(kTrayLogTarget, "no tray: there is no session bus ({})", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return std::unique_ptr<StatusNotifierTray>(new StatusNotifierTray(std::move(state)));
  }
  state->menu_server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(state->menu_server, state->menu_root);
  // The menu server puts its object on the bus when its own lookup of the bus returns;
  // ours returns after it, and only then may a host be told about the item (hosts read
  // the menu at once).
  state->lookup = new State::Lookup{state.get()};
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // The connection was already obtained above, so this lookup serves only for its timing and
        // the extra reference is dropped.
        if (GDBusConnection* bus = g_bus_get_finish(result, nullptr)) g_object_unref(bus);
        // Frees the record on both paths, whether or not the state still exists.
        std::unique_ptr<State::Lookup> lookup(static_cast<State::Lookup*>(data));
        if (!lookup->state) return;
        // Cleared before the record is freed, so that the destructor does not write to it later.
        lookup->state->lookup = nullptr;
        lookup->state->menu_ready = true;
        lookup->state->register_with_watcher();
      },
      state->lookup);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  // The empty setter slot fits the interface, whose properties are all read-only.
  static const GDBusInterfaceVTable vtable = {State::method_call, State::get_property, nullptr, {}};
  state->registration = g_dbus_connection_register_object(state->connection, kItemPath, node->interfaces[0],
                                                          &vtable, state.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!state->registration) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("could not create the tray icon: {}", message));
  }

  // The object is exported before the name is requested, so whoever sees the name can already read
  // the item.
  state->owner = g_bus_own_name_on_connection(
      state->connection, state->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->name_acquired = true;
        s->register_with_watcher();
      },
      nullptr, state.get(), nullptr);
  // Watching covers a host that starts after the program as well as one already running, and its
  // restarts.
  state->watcher = g_bus_watch_name_on_connection(
      state->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->watcher_present = true;
        s->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->watcher_present = false;
        // The handler runs each time the watcher vanishes, as well as when none is there at the
        // start; the flag limits the warning to one per tray.
        if (!s->warned) {
          s->warned = true;
          common::log::warn(kTrayLogTarget, "no tray host is running (no {} on the session bus); the tray icon is not shown",
                            kWatcherName);
        }
      },
      state.get(), nullptr);
  return std::unique_ptr<StatusNotifierTray>(new StatusNotifierTray(std::move(state)));
}

// A template image goes to the host by its symbolic icon's name, which the host recolours
// to its panel, with the decoded image as the fallback.
void StatusNotifierTray::set_icon(std::span<const std::uint8_t> png, bool is_template) {
  state_->set_image(png, is_template);
  // The signal carries no image: it tells hosts to read the icon properties again, so the state
  // has to be updated first.
  state_->emit_signal("NewIcon");
}

void StatusNotifierTray::set_tooltip(std::string_view tooltip) {
  state_->spec.tooltip = std::string(tooltip);
  state_->emit_signal("NewToolTip");
  // Title is answered from the same text as ToolTip, so both have to be announced.
  state_->emit_signal("NewTitle");
}

}  // namespace platform::desktop
