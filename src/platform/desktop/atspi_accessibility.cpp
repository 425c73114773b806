// The accessibility interface through AT-SPI: trust is the accessibility bus
// answering and reporting itself enabled; insertion finds the focused editable text
// of the active window with a bounded walk and edits it.
//
// The AT-SPI protocol is spoken with GDBus on a connection of our own, opened per
// insertion, rather than through libatspi: libatspi shares its connection with the
// toolkit's accessibility bridge of this very process and dispatches it on the main
// loop, so calls from the transcription thread deadlock against the main thread.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <atspi/atspi-constants.h>
#include <fmt/format.h>
#include <gio/gio.h>

#include "common/log.hpp"
#include "platform/desktop/dictation_services.hpp"

namespace platform::desktop {
namespace {

constexpr std::string_view kInsertTarget = "tallowmere_lib::inject::ax_insert";
// Limit for each blocking method call here, not for opening a connection. Finding the focus makes
// one or two such calls per object visited, so a slow application costs its delay many times over.
constexpr int kBusTimeoutMs = 1000;
// The walk stops after this many objects: a focused text field is found long before,
// and an application with a huge tree cannot stall a dictation.
constexpr int kWalkLimit = 5000;

// Drops one reference. A connection from session_bus() is shared by the whole process, so this
// gives up our hold on it and does not necessarily close it.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

// For values we hold a full reference to, such as call replies. Freshly built parameters are
// floating and are consumed by the call they are passed to, so they must not be wrapped in this.
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// An object on the accessibility bus: its owner's bus name and its path.
struct Object {
  // Both strings are copies, so an Object outlives the reply it was read from. The path means
  // something only together with the bus name, as two applications may use the same path.
  std::string bus;
  std::string path;
};

// Owns the private connection and turns the accessibility calls into plain values. Reads that only
// guide the search or the log fall back to an empty or neutral value on failure; the caret read
// and the edits return the error, because an insertion depends on them.
class Bus {
 public:
  explicit Bus(Connection connection) : connection_(std::move(connection)) {}

  // Blocks until the reply, an error or the timeout. A floating `parameters` is consumed even when
  // the call fails, and null means no arguments. A reply whose type differs from `reply_type`
  // comes back as an error, so callers can unpack with the matching format string without checking
  // again.
  std::expected<Variant, std::string> call(const Object& object, const char* interface, const char* method,
                                           GVariant* parameters, const char* reply_type) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_.get(), object.bus.c_str(), object.path.c_str(), interface,
                                                  method, parameters, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      std::string message = error ? error->message : "no answer";
      g_clear_error(&error);
      return std::unexpected(message);
    }
    return Variant(reply);
  }

  std::vector<Object> children(const Object& object) const {
    std::vector<Object> out;
    // An application that does not answer looks like one without children, so the search passes
    // over it instead of failing.
    auto reply = call(object, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildren", nullptr, "(a(so))");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    // This allocates an iterator, which has to be freed below. The `&s` and `&o` formats lend
    // pointers into the reply, and they are copied into strings while the reply is still alive.
    g_variant_get(reply->get(), "(a(so))", &iter);
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_loop(iter, "(&s&o)", &bus, &path)) out.push_back({bus, path});
    g_variant_iter_free(iter);
    return out;
  }

  // The object's states as a bit set; empty when it cannot be read.
  std::uint64_t states(const Object& object) const {
    auto reply = call(object, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetState", nullptr, "(au)");
    if (!reply) return 0;
    GVariantIter* iter = nullptr;
    g_variant_get(reply->get(), "(au)", &iter);
    std::uint64_t bits = 0;
    guint32 word = 0;
    int index = 0;
    while (g_variant_iter_next(iter, "u", &word)) {
      // States arrive as 32-bit words, lowest first: state 35 is bit 3 of the second word and
      // lands on bit 35 here. Words after the second are skipped, since a shift by 64 or more is
      // undefined.
      if (index < 2) bits |= static_cast<std::uint64_t>(word) << (32 * index);
      ++index;
    }
    g_variant_iter_free(iter);
    return bits;
  }

  std::vector<std::string> interfaces(const Object& object) const {
    std::vector<std::string> out;
    // On failure the list is empty, which insert_at_focus() takes as an element without editable
    // text.
    auto reply = call(object, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetInterfaces", nullptr, "(as)");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply->get(), "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(iter, "&s", &name)) out.emplace_back(name);
    g_variant_iter_free(iter);
    return out;
  }

  std::string role_name(const Object& object) const {
    auto reply = call(object, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRoleName", nullptr, "(s)");
    // A placeholder rather than an error, so focused_role() succeeds with this text when the role
    // cannot be read.
    if (!reply) return "<unknown>";
    const gchar* role = nullptr;
    g_variant_get(reply->get(), "(&s)", &role);
    // The string is built from the borrowed pointer before `reply` is released on return.
    return role;
  }

  // Asks the bus daemon, not the application, which process owns the bus name. Gives -1 when that
  // is unknown; the result is only logged.
  int process_id(const Object& object) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", object.bus.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (reply == nullptr) return -1;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<int>(pid);
  }

  std::expected<gint, std::string> caret_offset(const Object& object) const {
    // The caret is a property rather than a method, so it is read through the standard Properties
    // interface, which wraps the value in a variant.
    auto reply = call(object, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", ATSPI_DBUS_INTERFACE_TEXT, "CaretOffset"), "(v)");
    if (!reply) return std::unexpected(reply.error());
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "(v)", &value);
    // Unpacking "v" hands over a new reference, released here on both return paths. The inner type
    // is not covered by the reply type "(v)", hence the check before it is read as an integer.
    Variant owned(value);
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return std::unexpected(std::string("bad caret offset"));
    return g_variant_get_int32(value);
  }

  // The first selection as (start, end), when there is a non-empty one.
  std::optional<std::pair<gint, gint>> selection(const Object& object) const {
    auto count = call(object, ATSPI_DBUS_INTERFACE_TEXT, "GetNSelections", nullptr, "(i)");
    // A failed query counts as no selection, so the text then goes in at the caret and nothing is
    // deleted.
    if (!count) return std::nullopt;
    gint n = 0;
    g_variant_get(count->get(), "(i)", &n);
    if (n <= 0) return std::nullopt;
    auto range = call(object, ATSPI_DBUS_INTERFACE_TEXT, "GetSelection", g_variant_new("(i)", 0), "(ii)");
    if (!range) return std::nullopt;
    gint start = 0, end = 0;
    g_variant_get(range->get(), "(ii)", &start, &end);
    if (start == end) return std::nullopt;
    // Put in ascending order, so a selection reported as (9, 4) becomes (4, 9) and the first
    // number is where its text begins.
    return std::pair{std::min(start, end), std::max(start, end)};
  }

  // Two kinds of failure: an error means the call did not go through, false means the application
  // answered but refused the edit. Callers have to test both.
  std::expected<bool, std::string> edit(const Object& object, const char* method, GVariant* parameters) const {
    auto reply = call(object, ATSPI_DBUS_INTERFACE_EDITABLE_TEXT, method, parameters, "(b)");
    if (!reply) return std::unexpected(reply.error());
    gboolean done = FALSE;
    g_variant_get(reply->get(), "(b)", &done);
    return done != FALSE;
  }

 private:
  Connection connection_;
};

// The shift is done in 64 bits because state numbers go beyond 31. The result matches the layout
// that Bus::states() builds.
constexpr std::uint64_t bit(AtspiStateType state) { return std::uint64_t{1} << static_cast<unsigned>(state); }

// Returns a new reference to the process-wide session connection, which the caller must release,
// or null when there is none. The reason for a failure is dropped.
GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

// Takes two steps: the session bus is asked for the address of the accessibility bus, then a
// connection is opened to it. Closing that connection is tied to the returned Bus.
std::expected<Bus, std::string> open_accessibility_bus() {
  Connection session(session_bus());
  if (!session) return std::unexpected(std::string("no session bus"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    std::string message = error ? error->message : "no answer";
    g_clear_error(&error);
    return std::unexpected("the accessibility bus does not answer: " + message);
  }
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  // Connecting by address gives a connection nobody else shares. The message-bus flag makes it
  // register with the daemon, without which it could not address other programs by name. `address`
  // points into `reply`, so the reply is released only afterwards.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_variant_unref(reply);
  if (connection == nullptr) {
    std::string message = error ? error->message : "no connection";
    g_clear_error(&error);
    return std::unexpected("could not connect to the accessibility bus: " + message);
  }
  return Bus(Connection(connection));
}

// The focused object under `window`, walking only what is showing.
std::optional<Object> find_focused(const Bus& bus, const Object& window) {
  std::vector<Object> stack{window};
  int visited = 0;
  while (!stack.empty() && visited < kWalkLimit) {
    Object object = std::move(stack.back());
    stack.pop_back();
    ++visited;
    const auto states = bus.states(object);
    if (states & bit(ATSPI_STATE_FOCUSED)) return object;
    // The window itself, visited first, is searched even when it does not report itself as
    // showing. Below it a hidden object is dropped with its whole subtree, and so is one whose
    // states could not be read, as those come back as 0.
    if (!(states & bit(ATSPI_STATE_SHOWING)) && visited > 1) continue;
    // Lists and tables that manage their descendants can hold millions of rows.
    if (states & bit(ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
    auto children = bus.children(object);
    // Pushed in reverse so that the first child is popped first: children A, B, C go on as C, B,
    // A, and A's subtree is walked before B. The walk is therefore depth first, in the
    // application's own order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return std::nullopt;
}

// Goes from the registry's root to the applications and on to their windows. The first window
// marked active decides: if nothing in it has the focus, the search ends with an error instead of
// trying other windows.
std::expected<Object, std::string> focused_object(const Bus& bus) {
  const Object desktop{ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT};
  for (const auto& application : bus.children(desktop)) {
    for (const auto& window : bus.children(application)) {
      if (!(bus.states(window) & bit(ATSPI_STATE_ACTIVE))) continue;
      if (auto focused = find_focused(bus, window)) return *focused;
      return std::unexpected(std::string("no focused UI element (the active window has no focused object)"));
    }
  }
  return std::unexpected(std::string("no focused UI element (no window is active)"));
}

// Has no fields: each call obtains its own connections and looks up the focus afresh, so no object
// reference is kept from one call to the next.
class AtspiAccessibility final : public accessibility::Accessibility {
 public:
  // Any failure on the way, such as no session bus, no answer or a value that is not a boolean,
  // counts as not trusted.
  bool is_trusted() override {
    Connection bus(session_bus());
    if (!bus) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kBusTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool enabled = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return enabled;
  }

  // True only if accessibility was already on. After sending the request it still returns false,
  // so a caller learns of the change by asking is_trusted() later.
  bool request_trust() override {
    if (is_trusted()) return true;
    Connection bus(session_bus());
    if (!bus) return false;
    // Not waited for, as a permission prompt would not be.
    g_dbus_connection_call(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                           g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // The message must leave before our reference goes: where nothing else in the process
    // holds the session bus, dropping it closes the connection with the call still queued,
    // and the bus is never switched on. Flushing writes to the socket; it awaits no reply.
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    return false;
  }

  std::expected<std::string, std::string> focused_role() override {
    auto bus = open_accessibility_bus();
    if (!bus) return std::unexpected(bus.error());
    auto focused = focused_object(*bus);
    if (!focused) return std::unexpected(focused.error());
    return bus->role_name(*focused);
  }

  std::expected<void, std::string> insert_at_focus(std::string_view text) override {
    auto bus = open_accessibility_bus();
    if (!bus) return std::unexpected("no focused UI element (" + bus.error() + ")");
    auto focused = focused_object(*bus);
    if (!focused) return std::unexpected(focused.error());
    common::log::info(kInsertTarget, "AX focused element: role={} pid={}", bus->role_name(*focused),
                      bus->process_id(*focused));

    const auto interfaces = bus->interfaces(*focused);
    auto has = [&](std::string_view name) { return std::ranges::find(interfaces, name) != interfaces.end(); };
    // All three are needed: Text supplies the caret and the selection, EditableText does the
    // editing, and the editable state rules out fields that offer these interfaces but are
    // read-only at the moment.
    if (!has(ATSPI_DBUS_INTERFACE_EDITABLE_TEXT) || !has(ATSPI_DBUS_INTERFACE_TEXT) ||
        !(bus->states(*focused) & bit(ATSPI_STATE_EDITABLE))) {
      return std::unexpected(std::string("focused element does not expose editable text"));
    }
    auto position = bus->caret_offset(*focused);
    if (!position) return std::unexpected("focused element rejected text insertion (" + position.error() + ")");
    // The text replaces the selection, as typing would.
    if (auto selected = bus->selection(*focused)) {
      // The selection goes first, and the insertion point then moves to its start: with 4 to 9
      // selected and the caret at 9, offset 9 no longer marks the same place after the deletion,
      // while 4 does.
      auto removed = bus->edit(*focused, "DeleteText", g_variant_new("(ii)", selected->first, selected->second));
      if (!removed || !*removed) {
        return std::unexpected("focused element rejected text insertion (" +
                               (removed ? std::string("the selection could not be removed") : removed.error()) + ")");
      }
      *position = selected->first;
    }
    // A string_view need not end in a null byte, which the "s" format requires. The byte count
    // passed below can exceed the number of characters: "naïve" has 5 characters but 6 bytes in
    // UTF-8.
    const std::string copy(text);
    // The length is in bytes, the position in characters.
    auto inserted = bus->edit(*focused, "InsertText",
                              g_variant_new("(isi)", *position, copy.c_str(), static_cast<gint>(copy.size())));
    if (!inserted || !*inserted) {
      return std::unexpected("focused element rejected text insertion (" +
                             (inserted ? std::string("the insertion was refused") : inserted.error()) + ")");
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<accessibility::Accessibility> make_atspi_accessibility() {
  return std::make_shared<AtspiAccessibility>();
}

}  // namespace platform::desktop
