// The tray as a StatusNotifierItem against a fake StatusNotifierWatcher on the
// session bus: registration, properties, the dbusmenu menu, clicks and menu events;
// and its icons as a tray host draws them on a dark and on a light panel.
#include <gio/gio.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/windows.hpp"
#include "desktop/desktop_fixture.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey/tray_images.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace desktop_test {
namespace {

namespace fs = std::filesystem;

// Tests the tray item over D-Bus from the desktop's side. `FakeWatcher` takes the watcher's name
// on the session bus and records the name the item registers under; `bus_call` then sends property
// reads, menu requests and clicks to that name. The fake watcher lives in the same process as the
// item, so calls are asynchronous and the main loop runs until the reply is in. `TrayHost` instead
// starts a separate host program and follows the lines it prints, which tell the icon test when a
// picture is ready to be captured.
constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// Owns org.kde.StatusNotifierWatcher and remembers who registered.
class FakeWatcher {
 public:
  // The object is exported before the name is requested, so whoever sees the name appear and
  // registers at once finds the method there. Getting the name is asynchronous: `owned` turns true
  // only when the main loop runs the callback, and a test has to wait for it.
  FakeWatcher() {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          // `&s` borrows the text from the message without copying it; the assignment to the
          // `std::string` member below makes the copy that outlives the call.
          const gchar* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          static_cast<FakeWatcher*>(data)->registered = service;
          // A null value stands for an empty reply. It still has to be sent, or the caller would
          // wait until its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can be released here.
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeWatcher*>(data)->owned = true; }, nullptr,
        this, nullptr);
  }
  // Both callbacks hold a plain pointer to this object, so the name and the exported object are
  // given up before it goes away.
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

// Calls a method and returns the reply, which the caller must unref. A blocking call would stop
// the main loop that the item in this process needs to answer, so the call is asynchronous and
// `wait_until` keeps the loop running. `parameters` may be a fresh floating value, which the call
// takes over. A reply of another type than `reply_type` counts as an error; on errors the test is
// marked as failed and null comes back, so callers check before they unpack.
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
  // The watcher must own its name before the tray is built, so that the item finds a host from the
  // start.
  ASSERT_TRUE(wait_until([&] { return watcher.owned; }));
  ASSERT_TRUE(app::windows::build_tray(*shell_, tray_png()));
  ASSERT_TRUE(wait_until([&] { return !watcher.registered.empty(); }));
  // The recorded name doubles as the bus address for all the calls that follow.
  const auto item = watcher.registered;
  EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << item;

  // Title and tooltip, icon from pixels.
  GVariant* title = bus_call(watcher.connection(), item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                             "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), "(v)");
  ASSERT_NE(title, nullptr);
  GVariant* title_value = nullptr;
  // A property comes back as a variant inside a tuple. Unpacking gives a new reference to the
  // inner value, so both have to be released.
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
  // `@ay` leaves the pixel data as one packed value instead of unpacking it byte by byte. At four
  // bytes per pixel, 36 by 36 pixels make 5184 bytes.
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
  // The reply is a revision number followed by the root, which itself consists of id, properties
  // and children. That is why index 1 is taken first and then index 2.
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
    // An entry without a label, such as a separator, would add an id but no label. The label check
    // further down and the check for four ids therefore hold the two lists in step, so that the
    // same index means the same entry in both.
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
  // Starting at -1 keeps an untouched value from matching the expected 0.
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
  // The arguments are the entry's id, the kind of event, a value that goes with it and a time
  // stamp. `ids[2]` belongs to the third label, "Settings…".
  done = bus_call(watcher.connection(), item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", ids[2], "clicked", g_variant_new_int32(0), 0u), "()");
  if (done) g_variant_unref(done);
  EXPECT_TRUE(wait_until([&] { return shell_->has_window("settings"); }));
}

TEST_F(Tray, WithoutAWatcherWarnsOnceAndRunsOn) {
  // Set up before the tray is built so that a warning given during the build is caught too.
  test_support::LogCapture log;
  ASSERT_TRUE(app::windows::build_tray(*shell_, tray_png()));
  // Counts afresh from the captured lines on each call, so the same function serves for the wait
  // and for the final check.
  auto warnings = [&] {
    int count = 0;
    for (const auto& line : log.lines()) {
      if (line.level == common::log::Level::Warn && line.message.find("no tray host") != std::string::npos) ++count;
    }
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return warnings() >= 1; }));
  // With no host there is nobody to click the item, so the tooltip is set and the popover toggled
  // directly. Both must work without a tray host and without adding a second warning.
  shell_->set_tray_tooltip("Tallowmere \u2014 Recording");
  app::windows::toggle_popover(*shell_, 500, 10);
  EXPECT_EQ(shell_->is_window_visible("main"), true);
  EXPECT_EQ(warnings(), 1);
}

// The tests' tray host (tallowmere-tray-host --panel ...), its output read line by line
// while the main loop runs.
class TrayHost {
 public:
  // Starts the host with pipes for its input and output and begins reading at once. If the program
  // does not start, the test is marked as failed and `process_` stays null, which the destructor
  // checks for.
  explicit TrayHost(const char* panel) {
    const auto program = (test_support::bin_dir() / "tallowmere-tray-host").string();
    GError* error = nullptr;
    process_ = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                              G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                &error, program.c_str(), "--panel", panel, nullptr);
    if (!process_) {
      ADD_FAILURE() << program << ": " << (error ? error->message : "did not start");
      if (error) g_error_free(error);
      return;
    }
    output_->stream = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    read_next(output_);
  }
  // Cancels the pending read, then closes the host's input to let it end by itself. The identifier
  // becomes null once the process has ended; if that takes longer than 30 seconds, it is killed.
  ~TrayHost() {
    if (!process_) return;
    g_cancellable_cancel(output_->cancel);
    g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    if (!wait_until([&] { return g_subprocess_get_identifier(process_) == nullptr; }, std::chrono::seconds(30))) {
      g_subprocess_force_exit(process_);
    }
    g_object_unref(process_);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The `count`-th line starting with `prefix` (counted from 1), once it came.
  std::string wait_line(std::string_view prefix, std::size_t count = 1) {
    // Every poll goes through all lines kept so far, so a line that came before this call counts
    // as well. With a `count` of 2 the first match is passed over and the second returned. The end
    // of the output also ends the wait; `found` is then still empty, which is reported as a
    // failure and returned.
    std::string found;
    const bool came = wait_until([&] {
      std::size_t seen = 0;
      for (const auto& line : output_->lines) {
        if (line.starts_with(prefix) && ++seen == count) {
          found = line;
          return true;
        }
      }
      return output_->closed;
    });
    EXPECT_TRUE(came && !found.empty()) << "no line " << count << " starting with " << prefix;
    return found;
  }

 private:
  // Shared between the host object and the read in progress, because a cancelled read still
  // reports back later, possibly after the `TrayHost` is gone. The stream and the cancellable are
  // released when the last of the two lets go.
  struct Output {
    GDataInputStream* stream = nullptr;
    GCancellable* cancel = g_cancellable_new();
    std::vector<std::string> lines;
    bool closed = false;
    ~Output() {
      if (stream) g_object_unref(stream);
      g_object_unref(cancel);
    }
  };

  // Reads one line and, from its callback, asks for the next, so a single read is pending at a
  // time. A heap copy of the shared pointer travels through the callback's data and keeps `Output`
  // alive until then. A null line means the end of the output, an error or a cancellation, and
  // stops the chain.
  static void read_next(const std::shared_ptr<Output>& output) {
    g_data_input_stream_read_line_async(
        output->stream, G_PRIORITY_DEFAULT, output->cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes the heap copy back, so it is freed on both ways out of the callback.
          std::unique_ptr<std::shared_ptr<Output>> held(static_cast<std::shared_ptr<Output>*>(data));
          gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
          if (!line) {
            (*held)->closed = true;
            return;
          }
          (*held)->lines.emplace_back(line);
          g_free(line);
          read_next(*held);
        },
        new std::shared_ptr<Output>(output));
  }

  GSubprocess* process_ = nullptr;
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
};

// How many pixels of a screenshot lie near `colour` ("#rrggbb").
int pixels_near(GdkPixbuf* shot, const char* colour) {
  GdkRGBA target;
  gdk_rgba_parse(&target, colour);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guint8* pixels = gdk_pixbuf_read_pixels(shot);
  int count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      // Rows are found by the stride because the buffer may have padding after each row; `width *
      // channels` could land in the wrong place.
      const guint8* p = pixels + y * stride + x * channels;
      const double want[] = {target.red, target.green, target.blue};
      bool near = true;
      // Red, green and blue must each be less than 48 steps away; transparency is ignored. For
      // `#ffffff` that accepts 208 to 255 in each channel, which leaves room for softened edges.
      for (int c = 0; c < 3; ++c) near = near && std::abs(p[c] - want[c] * 255) < 48;
      count += near ? 1 : 0;
    }
  }
  return count;
}

std::string pixel_bytes(GdkPixbuf* shot) {
  // Copied by length because black pixels are zero bytes, which would cut a C string short. The
  // copy also stays valid after the screenshot is released.
  const auto* pixels = gdk_pixbuf_read_pixels(shot);
  return {reinterpret_cast<const char*>(pixels), gdk_pixbuf_get_byte_length(shot)};
}

// Each phase's icon, as a tray host on the session bus draws it: by name from the icon
// theme the item points to, recoloured to the panel's foreground, so that it shows on a
// dark panel as on a light one. The screenshots are kept as artefacts.
TEST_F(Tray, EachPhaseShowsInThePanelsForegroundOnADarkAndALightPanel) {
  namespace images = hotkey::tray_images;
  // The order of the phases below matters: the checks at the end use index 0 for idle, 1 for
  // recording and 2 for transcribing.
  struct Phase {
    hotkey::DictationPhase phase;
    const char* name;
    std::string_view icon;
  };
  const std::array<Phase, 3> phases = {Phase{hotkey::DictationPhase::Idle, "idle", images::kIdleIconName},
                                       Phase{hotkey::DictationPhase::Recording, "recording", images::kRecordingIconName},
                                       Phase{hotkey::DictationPhase::Transcribing, "transcribing",
                                             images::kTranscribingIconName}};
  struct Panel {
    const char* name;
    const char* background;
    const char* foreground;
  };
  const fs::path folder = fs::path(TALLOWMERE_ARTEFACT_DIR) / "tray";
  fs::create_directories(folder);
  hotkey::Dictation dictation;
  dictation.shell = shell_;
  bool built = false;
  for (const Panel& panel : {Panel{"dark", "#000000", "#ffffff"}, Panel{"light", "#eff0f1", "#232629"}}) {
    // Lives for one pass of the loop, so the first host has ended before the one for the light
    // panel starts.
    TrayHost host(panel.name);
    host.wait_line("owned");
    // Cuts off the six characters of `panel `, which leaves the window's id for the capture.
    const auto xid = host.wait_line("panel ").substr(6);
    // Built once: the item registers again with each host that appears.
    if (!built) {
      ASSERT_TRUE(app::windows::build_tray(*shell_, tray_png()));
      built = true;
    }
    host.wait_line("registered ");
    // The drawing that follows registration is counted as the first, so the idle update waits for
    // the second `drawn` line, recording for the third and transcribing for the fourth. Without
    // this count an earlier line could be taken for the new icon and the capture would come too
    // soon. A new host starts again from one.
    std::size_t drawn = host.wait_line("drawn ").empty() ? 0 : 1;
    std::vector<std::string> pictures;
    std::vector<int> foreground_pixels;
    for (const auto& phase : phases) {
      hotkey::update_tray_icon(dictation, phase.phase);
      EXPECT_EQ(host.wait_line("drawn ", ++drawn), fmt::format("drawn icon-name {}", phase.icon))
          << panel.name << " " << phase.name;
      const auto file = (folder / fmt::format("tray-{}-{}.png", panel.name, phase.name)).string();
      const gchar* argv[] = {"import", "-window", xid.c_str(), file.c_str(), nullptr};
      gint status = 1;
      ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                               nullptr, nullptr, &status, nullptr));
      ASSERT_EQ(status, 0) << file;
      GdkPixbuf* shot = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
      ASSERT_NE(shot, nullptr) << file;
      foreground_pixels.push_back(pixels_near(shot, panel.foreground));
      // More than 1000 pixels in the background colour show that the capture really is this panel,
      // so that the foreground count means something.
      EXPECT_GT(pixels_near(shot, panel.background), 1000) << file << " is not the " << panel.name << " panel";
      pictures.push_back(pixel_bytes(shot));
      g_object_unref(shot);
    }
    // The pen shows in the foreground's colour; the dot and the three dots add to it.
    EXPECT_GE(foreground_pixels[0], 30) << panel.name;
    EXPECT_GT(foreground_pixels[1], foreground_pixels[0]) << panel.name;
    EXPECT_GT(foreground_pixels[2], foreground_pixels[0]) << panel.name;
    EXPECT_NE(pictures[0], pictures[1]) << panel.name;
    EXPECT_NE(pictures[0], pictures[2]) << panel.name;
    // The pixel counts only compare the other two with idle. Comparing the pictures themselves
    // also tells recording from transcribing, which might have similar counts.
    EXPECT_NE(pictures[1], pictures[2]) << panel.name;
  }
}

}  // namespace
}  // namespace desktop_test
