// Dialogs, theme and window operations from a page, answered the way a user would.
#include <filesystem>
#include <fstream>
#include <vector>

#include "config/access_rules.hpp"
#include "config/app_config.hpp"
#include "desktop/desktop_fixture.hpp"
#include "desktop/x11_input.hpp"
#include "support/test_env.hpp"

namespace desktop_test {
namespace {

namespace fs = std::filesystem;

// The first top-level window of `type` other than the shell's own.
template <class Predicate>
GtkWindow* find_toplevel(Predicate matches) {
  // The loop runs to the end of the list, so with several matches the last one is returned. Null
  // means that none is showing yet, which the callers use as the condition to keep waiting.
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && matches(window)) found = window;
  }
  // This frees the list cells alone; the windows still belong to GTK.
  g_list_free(windows);
  return found;
}

// A dialog call is split in two: start sends it and returns, the test then answers the dialog, and
// answer waits for the page's promise to settle.
class Dialogs : public DesktopTest {
 protected:
  // Starts `call` in the page of "capture"; its result lands in window.answer.
  void start(const std::string& call) {
    // Both globals are reset first, so that an earlier call's result can't be taken for this one.
    // The script does not await the promise: js would then not return until the dialog was
    // answered, and the test answers it after js returns. A rejection becomes a text, so it shows
    // up in the comparison instead of as a timeout.
    js("main", "window.answer = undefined; window.settled = false;\n" + call +
                   ".then((v) => { window.answer = v; window.settled = true; },"
                   " (e) => { window.answer = 'rejected: ' + e; window.settled = true; }); return true;");
  }
  Json answer() {
    // The separate flag is needed because null is a valid answer, as when a file dialog is
    // cancelled.
    EXPECT_TRUE(wait_until([&] { return js("main", "return window.settled;") == true; }));
    return js("main", "return window.answer;");
  }
};

TEST_F(Dialogs, MessageAnswersOkAndCancel) {
  wait_loaded("main");
  for (const auto& [response, expected] : {std::pair{GTK_RESPONSE_OK, true}, std::pair{GTK_RESPONSE_CANCEL, false}}) {
    start("window.__TALLOWMERE__.dialog.message('Delete this session?', {title: 'Delete', kind: 'warning'})");
    GtkWindow* dialog = nullptr;
    // The request goes from the page to the shell through the main loop, so the dialog has to be
    // waited for.
    ASSERT_TRUE(wait_until([&] {
      dialog = find_toplevel([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
      return dialog != nullptr;
    }));
    EXPECT_STREQ(gtk_window_get_title(dialog), "Delete");
    // Sends the response a click on the button would send, without moving a pointer.
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    EXPECT_EQ(answer(), expected);
  }
}

// The packaged icon, as _NET_WM_ICON holds it: width, height, ARGB per pixel.
std::vector<unsigned long> packaged_icon() {
  const auto png = config::default_window_icon();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  EXPECT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
  EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The loader owns its pixbuf. Adding alpha makes a new one with four bytes per pixel, which
  // stays valid after the loader is released and gives the loop below a fixed layout.
  GdkPixbuf* icon = gdk_pixbuf_add_alpha(gdk_pixbuf_loader_get_pixbuf(loader), FALSE, 0, 0, 0);
  g_object_unref(loader);
  const int width = gdk_pixbuf_get_width(icon);
  const int height = gdk_pixbuf_get_height(icon);
  std::vector<unsigned long> values = {static_cast<unsigned long>(width), static_cast<unsigned long>(height)};
  for (int y = 0; y < height; ++y) {
    // Rows may be padded, so each one is found by the row stride and not by width times four.
    const guint8* row = gdk_pixbuf_read_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon);
    for (int x = 0; x < width; ++x) {
      const guint8* p = row + x * 4;
      // Bytes in RGBA order become one ARGB number: opaque red, 255 0 0 255, gives 0xFFFF0000. The
      // casts come before the shifts because 255 shifted by 24 does not fit in an int. Xlib hands
      // out 32-bit property items as unsigned long, hence the element type.
      values.push_back(static_cast<unsigned long>(p[3]) << 24 | static_cast<unsigned long>(p[0]) << 16 |
                       static_cast<unsigned long>(p[1]) << 8 | p[2]);
    }
  }
  g_object_unref(icon);
  return values;
}

// Windows without a desktop-file match (the overlay, a dialog) show the application's
// icon too: each top-level window carries it for the window manager.
TEST_F(Dialogs, EveryWindowCarriesTheApplicationIcon) {
  const auto expected = packaged_icon();
  // Two sizes and 32 by 32 pixels make 1026 values, so this also fixes the size of the packaged
  // icon.
  ASSERT_EQ(expected.size(), 2u + 32u * 32u);
  // The main and overlay windows come from the configuration in SetUp; this one is created
  // afterwards, so both ways of making a window are covered.
  platform::shell::WindowOptions options;
  options.label = "settings";
  options.url = "settings.html";
  options.visible = false;
  ASSERT_TRUE(shell_->create_window(options));
  for (const char* label : {"main", "overlay", "settings"}) {
    EXPECT_NE(gtk_window_get_icon(shell_->gtk_window(label)), nullptr) << label;
    EXPECT_EQ(x_net_wm_icon(GTK_WIDGET(shell_->gtk_window(label))), expected) << label;
  }
  wait_loaded("main");
  start("window.__TALLOWMERE__.dialog.message('Delete this session?', {title: 'Delete', kind: 'warning'})");
  GtkWindow* dialog = nullptr;
  ASSERT_TRUE(wait_until([&] {
    dialog = find_toplevel([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
    // The icon property is stored on the X window, which does not exist until the widget is
    // realized.
    return dialog != nullptr && gtk_widget_get_realized(GTK_WIDGET(dialog));
  }));
  EXPECT_EQ(x_net_wm_icon(GTK_WIDGET(dialog)), expected);
  // The dialog is answered so that it closes and the page's promise settles before TearDown.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(answer(), false);
}

TEST_F(Dialogs, OpenAndSaveGiveRealPathsOrNull) {
  wait_loaded("main");
  const auto folder = fs::path(g_get_home_dir()) / "recordings";
  fs::create_directories(folder);
  const auto file = folder / "talk.wav";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // dialog opens. The test compares paths, so the content need not be playable audio.
  std::ofstream(file) << "RIFF";

  // Dumping the path as JSON gives a quoted and escaped string that can stand in the script as a
  // literal.
  start("window.__TALLOWMERE__.dialog.open({title: 'Import', filters: [{name: 'Audio', extensions: ['wav']}], defaultPath: " +
        common::json::dump_compact(Json(folder.string())) + "})");
  GtkWindow* chooser = nullptr;
  ASSERT_TRUE(wait_until([&] {
    chooser = find_toplevel([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    return chooser != nullptr;
  }));
  ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), file.c_str()));
  // The chooser loads its folder while the main loop runs, so the selection may not be there at
  // once. Responding before it is would leave no file to return.
  ASSERT_TRUE(wait_until([&] {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    const bool selected = name && file == name;
    // The chooser returns a newly allocated string that the caller has to free, and null while
    // nothing is selected.
    g_free(name);
    return selected;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answer(), file.string());

  start("window.__TALLOWMERE__.dialog.save({defaultPath: " + common::json::dump_compact(Json((folder / "out.srt").string())) + "})");
  ASSERT_TRUE(wait_until([&] {
    chooser = find_toplevel([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    return chooser != nullptr;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  // Cancelling gives null, not a rejection.
  EXPECT_EQ(answer(), nullptr);
}

TEST_F(Dialogs, PagesFollowTheTheme) {
  wait_loaded("main");
  // Asks the media query that the page's style sheets use, so the theme is checked where it takes
  // effect.
  const std::string query = "return matchMedia('(prefers-color-scheme: dark)').matches;";
  shell_->set_theme(platform::shell::Theme::Dark);
  EXPECT_TRUE(wait_until([&] { return js("main", query) == true; }));
  // Going to dark and then to light makes at least one of the two a real change, whatever theme
  // the desktop started with.
  shell_->set_theme(platform::shell::Theme::Light);
  EXPECT_TRUE(wait_until([&] { return js("main", query) == false; }));
}

TEST_F(Dialogs, OwnWindowOperations) {
  wait_loaded("main");
  // The listener is registered and awaited before the window is shown, so the first focus change
  // can't be missed. Changes are gathered in a list because others may come in between.
  js("main", "window.focusChanges = []; await window.__TALLOWMERE__.window.onFocusChanged((f) => window.focusChanges.push(f));"
             "await window.__TALLOWMERE__.window.show(); return true;");
  EXPECT_EQ(shell_->is_window_visible("main"), true);
  ASSERT_TRUE(shell_->focus_window("main"));
  EXPECT_TRUE(wait_until([&] { return js("main", "return window.focusChanges.includes(true);") == true; }));
  js("main", "await window.__TALLOWMERE__.window.setSize(300, 200); await window.__TALLOWMERE__.window.setAlwaysOnTop(false);"
             "await window.__TALLOWMERE__.window.hide(); return true;");
  // No waiting is needed here, as the script awaited hide before returning; the focus event below
  // arrives on its own and is polled for.
  EXPECT_EQ(shell_->is_window_visible("main"), false);
  EXPECT_TRUE(wait_until([&] { return js("main", "return window.focusChanges.includes(false);") == true; }));
  int width = 0;
  int height = 0;
  // The size is read as the size request of the web view, not as an allocated size, so it can be
  // checked while the window is hidden.
  gtk_widget_get_size_request(GTK_WIDGET(shell_->web_view("main")), &width, &height);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 200);
}

TEST_F(Dialogs, OperationsOfOtherServicesGoThroughTheRules) {
  shell_->register_operation("updater:check", [](std::string_view, const Json&, platform::shell::InvokeReply reply) {
    reply(Json{{"version", "0.2.0"}, {"notes", "Faster"}});
  });
  // The handler is kept by the shell, so it captures a plain pointer. A shared pointer would make
  // the shell keep itself alive past the reset in TearDown.
  auto shell = shell_.get();
  // The page reads its event list as soon as the reply arrives, so the event has to be sent before
  // the reply is posted.
  shell_->register_operation("updater:download-and-install",
                             [shell](std::string_view label, const Json&, platform::shell::InvokeReply reply) {
                               (void)shell->emit_to(label, "tallowmere://updater-progress", Json{{"event", "Finished"}});
                               // After the event, as a download finishing on a worker would.
                               shell->post([reply] { reply(nullptr); });
                             });
  // This one is registered although "main" has no grant for it, so the refusal below comes from
  // the access rules and not from an unknown operation.
  shell_->register_operation("autostart:enable", [](std::string_view, const Json&, platform::shell::InvokeReply reply) {
    reply(nullptr);
  });
  wait_loaded("main");
  // The last call posts straight to the message handler and turns a reply without ok into an
  // exception, so the refusal text ends up in the result.
  const auto result = js("main",
                         "const b = window.__TALLOWMERE__;\n"
                         "const update = await b.updater.check();\n"
                         "const events = [];\n"
                         "await update.downloadAndInstall((e) => events.push(e));\n"
                         "let refused = null;\n"
                         "try { await window.webkit.messageHandlers.tallowmere.postMessage(JSON.stringify({id: 1, op: 'autostart:enable'}))\n"
                         "        .then((r) => { if (!r.ok) throw r.error; }); } catch (e) { refused = e; }\n"
                         "return {version: update.version, notes: update.notes, events, refused};");
  EXPECT_EQ(result["version"], "0.2.0");
  EXPECT_EQ(result["notes"], "Faster");
  EXPECT_EQ(result["events"], (Json::array({Json{{"event", "Finished"}}})));
  EXPECT_EQ(result["refused"], std::string(config::access::kRefusal));
}

}  // namespace
}  // namespace desktop_test
