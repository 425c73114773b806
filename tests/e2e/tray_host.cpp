// A tray host for the roads: owns org.kde.StatusNotifierWatcher on the session bus and
// prints "owned" once it does, then "registered SERVICE" for every item that
// registers. The roads open the item's menu themselves (com.canonical.dbusmenu).
// Ends when its standard input closes.
#include <cstdio>

#include <gio/gio.h>

namespace {

constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer) {
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  // An item may name itself by its path only; its bus name is then the sender's.
  std::printf("registered %s\n", service && service[0] != '/' ? service : sender);
  std::fflush(stdout);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer) {
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_boolean(TRUE);
}

gboolean input_closed(GIOChannel*, GIOCondition, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!connection) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_dbus_node_info_unref(node);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("owned\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop,
      nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), [](GIOChannel* channel,
      GIOCondition condition, gpointer loop) -> gboolean {
        if (condition & (G_IO_HUP | G_IO_ERR)) return input_closed(channel, condition, loop);
        gchar buffer[256];
        gsize read = 0;
        if (g_io_channel_read_chars(channel, buffer, sizeof buffer, &read, nullptr) != G_IO_STATUS_NORMAL ||
            read == 0) {
          return input_closed(channel, condition, loop);
        }
        return G_SOURCE_CONTINUE;
      }, loop);
  g_main_loop_run(loop);
  g_io_channel_unref(input);
  g_main_loop_unref(loop);
  g_object_unref(connection);
  return 0;
}
