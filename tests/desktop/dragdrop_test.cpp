// Files dragged onto a page from another window reach it with their real paths, and
// the drop never turns the view into the file.
#include <filesystem>
#include <fstream>

#include "config/pages.hpp"
#include "desktop/desktop_fixture.hpp"
#include "desktop/x11_input.hpp"

namespace desktop_test {
namespace {

namespace fs = std::filesystem;

// The signal handler gets this by address, so the object has to outlive the window that offers the
// file; the test keeps it on its stack and destroys the window last.
struct Source {
  std::string uri;
};

// Runs when the drop target asks for the data. GTK reads the list up to the null entry and stores
// its own copy, so the array can be local.
void source_data(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* source = static_cast<Source*>(user);
  gchar* uris[] = {source->uri.data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

TEST_F(DesktopTest, DroppedFilesArriveWithTheirPaths) {
  // The space becomes %20 in the URI, so the path compared at the end matches only if the
  // receiving side decodes it.
  const auto file = fs::path(g_get_home_dir()) / "dropped take.wav";
  std::ofstream(file) << "RIFF";
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  Source source{uri};
  g_free(uri);

  // A window of ours offering the file, as a file manager would.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // An event box has a GDK window of its own, which receives the button press and whose origin can
  // be asked for below.
  GtkWidget* box = gtk_event_box_new();
  gtk_widget_set_size_request(box, 200, 200);
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(source_data), &source);
  // The capture window is placed at x 100 with a width of 800, so a window at 1200 leaves it
  // uncovered.
  gtk_window_move(GTK_WINDOW(window), 1200, 100);
  gtk_widget_show_all(window);

  // Onto the capture window, whose page takes files (the popover hides itself when the
  // focus goes elsewhere).
  platform::shell::WindowOptions options;
  options.label = "capture";
  options.url = config::pages::find("capture.html") ? "capture.html?view=import" : "index.html";
  options.width = 800;
  options.height = 600;
  options.visible = false;
  ASSERT_TRUE(shell_->create_window(options));
  wait_loaded("capture");
  // Copied because the web view owns the returned text; the last check compares it with the
  // address after the drop.
  const auto before = std::string(webkit_web_view_get_uri(shell_->web_view("capture")));
  js("capture", "window.drops = []; await window.__TALLOWMERE__.window.onDragDrop((e) => window.drops.push(e)); return true;");
  ASSERT_TRUE(shell_->set_window_position("capture", {100, 100}));
  ASSERT_TRUE(shell_->show_window("capture"));
  ASSERT_TRUE(wait_until([&] {
    return gtk_widget_get_mapped(window) && gtk_widget_get_mapped(GTK_WIDGET(shell_->gtk_window("capture")));
  }));
  // Both origins are in root coordinates, which the pointer calls need, and are read only once
  // both windows are mapped.
  int sx = 0, sy = 0, mx = 0, my = 0;
  gdk_window_get_origin(gtk_widget_get_window(box), &sx, &sy);
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell_->gtk_window("capture"))), &mx, &my);

  auto types = [&] { return js("capture", "return window.drops.map((e) => e.type);"); };
  auto has = [&](const char* type) {
    const auto seen = types();
    return std::find(seen.begin(), seen.end(), Json(type)) != seen.end();
  };
  // The middle of the 200 by 200 box.
  x_move(sx + 100, sy + 100);
  x_button(true);
  // Past the drag threshold, then over the page step by step until it sees the drag.
  int step = 0;
  // The condition itself moves the pointer one step per look, so the main loop runs between steps;
  // the drag source lives in this process and needs that. With sx 1200 and mx 100, x goes from
  // 1300 to 500 and step 10 gives 900. After step 20 only the one-pixel wobble is left, which
  // keeps motion events coming.
  const bool entered = wait_until([&] {
    if (has("enter")) return true;
    const int x = sx + 100 + (mx + 400 - sx - 100) * std::min(step, 20) / 20;
    const int y = sy + 100 + (my + 300 - sy - 100) * std::min(step, 20) / 20;
    x_move(x + (step % 2), y);
    ++step;
    return false;
  }, std::chrono::seconds(30));
  EXPECT_TRUE(entered) << types().dump();
  x_button(false);
  EXPECT_TRUE(wait_until([&] { return has("drop"); })) << types().dump();
  const auto drops = js("capture", "return window.drops.filter((e) => e.type === 'drop');");
  // Fatal, because the lines below index the first drop.
  ASSERT_FALSE(drops.empty());
  EXPECT_EQ(drops[0]["paths"], (Json::array({file.string()})));
  EXPECT_TRUE(drops[0]["position"].contains("x"));
  EXPECT_EQ(webkit_web_view_get_uri(shell_->web_view("capture")), before);
  gtk_widget_destroy(window);
}

TEST_F(DesktopTest, OverlayDragsItselfWithoutTakingTheFocus) {
  wait_loaded("overlay");
  // The drag is started from a real mousedown in the page. A refusal is stored too, so the
  // variable stays null only while the call is pending.
  js("overlay", "window.dragging = null;\n"
                "addEventListener('mousedown', () => window.__TALLOWMERE__.window.startDragging()\n"
                "  .then(() => { window.dragging = 'ok'; }, (e) => { window.dragging = e; }));\n"
                "return true;");
  ASSERT_TRUE(shell_->set_window_position("overlay", {400, 300}));
  ASSERT_TRUE(shell_->show_window("overlay"));
  GtkWidget* overlay = GTK_WIDGET(shell_->gtk_window("overlay"));
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(overlay); }));
  const auto focus_before = x_input_focus();
  int ox = 0;
  int oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(overlay), &ox, &oy);
  x_move(ox + 20, oy + 20);
  x_button(true);
  // The pointer moves only after startDragging has resolved, so the steps below belong to the
  // window move.
  ASSERT_TRUE(wait_until([&] { return js("overlay", "return window.dragging;") == "ok"; }));
  int step = 0;
  const bool moved = wait_until([&] {
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(overlay), &x, &y);
    if (x >= ox + 100 && y >= oy + 50) return true;
    ++step;
    // The offsets stop at 120 and 60 on step 12, which is 20 and 10 pixels more than the condition
    // asks for.
    x_move(ox + 20 + std::min(step * 10, 120), oy + 20 + std::min(step * 5, 60));
    return false;
  }, std::chrono::seconds(30));
  // Released before the result is checked, so a failed move does not leave the button held down.
  x_button(false);
  EXPECT_TRUE(moved);
  EXPECT_EQ(x_input_focus(), focus_before);
}

}  // namespace
}  // namespace desktop_test
