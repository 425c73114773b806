// The tray as a StatusNotifierItem against a fake StatusNotifierWatcher on the
// session bus: registration, properties, the dbusmenu menu, clicks and menu events.
#include <gio/gio.h>

#include "app/windows.hpp"
#include "desktop/desktop_fixture.hpp"
#include "hotkey/tray_images.hpp"
#include "support/log_capture.hpp"

namespace desktop_test {
namespace {

constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// Owns org.kde.StatusNotifierWatcher and remembers who registered.
class FakeWatcher {
 public:
  FakeWatcher() {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          static_cast<FakeWatcher*>(data)->registered = service;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeWatcher*>(data)->owned = true; }, nullptr,
        this, nullptr);
  }
  ~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, registration_);
    g_object_unref(connection_);
  }
  GDBusConnection* connection() const { return connection_; }
  bool owned = false;
  std::string registered;

 private:
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
};

GVariant* bus_call(GDBusConnection* connection, const std::string& name, const char* path, const char* interface,
                   const char* method, GVariant* parameters, const char* reply_type) {
  struct Call {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } call;
  g_dbus_connection_call(
      connection, name.c_str(), path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Call*>(data);
        GError* error = nullptr;
        out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          out->error = error->message;
          g_error_free(error);
        }
        out->done = true;
      },
      &call);
  EXPECT_TRUE(wait_until([&] { return call.done; }));
  EXPECT_NE(call.reply, nullptr) << method << ": " << call.error;
  return call.reply;
}

std::vector<uint8_t> tray_png() {
  const auto icon = hotkey::tray_images::idle();
  return {icon.begin(), icon.end()};
}

class Tray : public DesktopTest {};

TEST_F(Tray, RegistersWithItsMenuAndPlacesThePopoverOnClick) {
  FakeWatcher watcher;
  ASSERT_TRUE(wait_until([&] { return watcher.owned; }));
  ASSERT_TRUE(app::windows::build_tray(*shell_, tray_png()));
  ASSERT_TRUE(wait_until([&] { return !watcher.registered.empty(); }));
  const auto item = watcher.registered;
  EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << item;

  // Title and tooltip, icon from pixels.
  GVariant* title = bus_call(watcher.connection(), item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                             "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), "(v)");
  ASSERT_NE(title, nullptr);
  GVariant* title_value = nullptr;
  g_variant_get(title, "(v)", &title_value);
  EXPECT_STREQ(g_variant_get_string(title_value, nullptr), "Tallowmere \u2014 Hold \u2325D to dictate");
  g_variant_unref(title_value);
  g_variant_unref(title);
  GVariant* pixmap = bus_call(watcher.connection(), item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                              "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), "(v)");
  ASSERT_NE(pixmap, nullptr);
  GVariant* pixmaps = nullptr;
  g_variant_get(pixmap, "(v)", &pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 36);
  EXPECT_EQ(height, 36);
  EXPECT_EQ(g_variant_n_children(bytes), 36u * 36u * 4u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  g_variant_unref(pixmap);

  // The menu, as a tray host reads it.
  GVariant* layout = bus_call(watcher.connection(), item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  std::vector<gint32> ids;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) labels.emplace_back(label);
    ids.push_back(id);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  EXPECT_EQ(labels, (std::vector<std::string>{"Start Capture\u2026", "Import File\u2026", "Settings\u2026",
                                              "Quit Tallowmere"}));

  // A left click 100 pixels from the left edge: the popover goes to x = 0.
  GVariant* done = bus_call(watcher.connection(), item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                            "Activate", g_variant_new("(ii)", 100, 20), "()");
  if (done) g_variant_unref(done);
  ASSERT_TRUE(wait_until([&] { return shell_->is_window_visible("main") == true; }));
  gint x = -1;
  gint y = -1;
  gtk_window_get_position(shell_->gtk_window("main"), &x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 25);

  // The click that took the focus from the popover (its page hid it) leaves it closed.
  ASSERT_TRUE(shell_->hide_window("main"));
  done = bus_call(watcher.connection(), item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                  g_variant_new("(ii)", 100, 20), "()");
  if (done) g_variant_unref(done);
  EXPECT_EQ(shell_->is_window_visible("main"), false);

  // "Settings…" from the menu opens the settings window.
  ASSERT_EQ(ids.size(), 4u);
  done = bus_call(watcher.connection(), item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", ids[2], "clicked", g_variant_new_int32(0), 0u), "()");
  if (done) g_variant_unref(done);
  EXPECT_TRUE(wait_until([&] { return shell_->has_window("settings"); }));
}

TEST_F(Tray, WithoutAWatcherWarnsOnceAndRunsOn) {
  test_support::LogCapture log;
  ASSERT_TRUE(app::windows::build_tray(*shell_, tray_png()));
  auto warnings = [&] {
    int count = 0;
    for (const auto& line : log.lines()) {
      if (line.level == common::log::Level::Warn && line.message.find("no tray host") != std::string::npos) ++count;
    }
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return warnings() >= 1; }));
  shell_->set_tray_tooltip("Tallowmere \u2014 Recording");
  app::windows::toggle_popover(*shell_, 500, 10);
  EXPECT_EQ(shell_->is_window_visible("main"), true);
  EXPECT_EQ(warnings(), 1);
}

}  // namespace
}  // namespace desktop_test
