// Dialogs, theme and window operations from a page, answered the way a user would.
#include <filesystem>
#include <fstream>

#include "config/access_rules.hpp"
#include "desktop/desktop_fixture.hpp"
#include "support/test_env.hpp"

namespace desktop_test {
namespace {

namespace fs = std::filesystem;

// The first top-level window of `type` other than the shell's own.
template <class Predicate>
GtkWindow* find_toplevel(Predicate matches) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && matches(window)) found = window;
  }
  g_list_free(windows);
  return found;
}

class Dialogs : public DesktopTest {
 protected:
  // Starts `call` in the page of "capture"; its result lands in window.answer.
  void start(const std::string& call) {
    js("main", "window.answer = undefined; window.settled = false;\n" + call +
                   ".then((v) => { window.answer = v; window.settled = true; },"
                   " (e) => { window.answer = 'rejected: ' + e; window.settled = true; }); return true;");
  }
  Json answer() {
    EXPECT_TRUE(wait_until([&] { return js("main", "return window.settled;") == true; }));
    return js("main", "return window.answer;");
  }
};

TEST_F(Dialogs, MessageAnswersOkAndCancel) {
  wait_loaded("main");
  for (const auto& [response, expected] : {std::pair{GTK_RESPONSE_OK, true}, std::pair{GTK_RESPONSE_CANCEL, false}}) {
    start("window.__TALLOWMERE__.dialog.message('Delete this session?', {title: 'Delete', kind: 'warning'})");
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] {
      dialog = find_toplevel([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
      return dialog != nullptr;
    }));
    EXPECT_STREQ(gtk_window_get_title(dialog), "Delete");
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    EXPECT_EQ(answer(), expected);
  }
}

TEST_F(Dialogs, OpenAndSaveGiveRealPathsOrNull) {
  wait_loaded("main");
  const auto folder = fs::path(g_get_home_dir()) / "recordings";
  fs::create_directories(folder);
  const auto file = folder / "talk.wav";
  std::ofstream(file) << "RIFF";

  start("window.__TALLOWMERE__.dialog.open({title: 'Import', filters: [{name: 'Audio', extensions: ['wav']}], defaultPath: " +
        common::json::dump_compact(Json(folder.string())) + "})");
  GtkWindow* chooser = nullptr;
  ASSERT_TRUE(wait_until([&] {
    chooser = find_toplevel([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    return chooser != nullptr;
  }));
  ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), file.c_str()));
  ASSERT_TRUE(wait_until([&] {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    const bool selected = name && file == name;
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
  EXPECT_EQ(answer(), nullptr);
}

TEST_F(Dialogs, PagesFollowTheTheme) {
  wait_loaded("main");
  const std::string query = "return matchMedia('(prefers-color-scheme: dark)').matches;";
  shell_->set_theme(platform::shell::Theme::Dark);
  EXPECT_TRUE(wait_until([&] { return js("main", query) == true; }));
  shell_->set_theme(platform::shell::Theme::Light);
  EXPECT_TRUE(wait_until([&] { return js("main", query) == false; }));
}

TEST_F(Dialogs, OwnWindowOperations) {
  wait_loaded("main");
  js("main", "window.focusChanges = []; await window.__TALLOWMERE__.window.onFocusChanged((f) => window.focusChanges.push(f));"
             "await window.__TALLOWMERE__.window.show(); return true;");
  EXPECT_EQ(shell_->is_window_visible("main"), true);
  ASSERT_TRUE(shell_->focus_window("main"));
  EXPECT_TRUE(wait_until([&] { return js("main", "return window.focusChanges.includes(true);") == true; }));
  js("main", "await window.__TALLOWMERE__.window.setSize(300, 200); await window.__TALLOWMERE__.window.setAlwaysOnTop(false);"
             "await window.__TALLOWMERE__.window.hide(); return true;");
  EXPECT_EQ(shell_->is_window_visible("main"), false);
  EXPECT_TRUE(wait_until([&] { return js("main", "return window.focusChanges.includes(false);") == true; }));
  int width = 0;
  int height = 0;
  gtk_widget_get_size_request(GTK_WIDGET(shell_->web_view("main")), &width, &height);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 200);
}

TEST_F(Dialogs, OperationsOfOtherServicesGoThroughTheRules) {
  shell_->register_operation("updater:check", [](std::string_view, const Json&, platform::shell::InvokeReply reply) {
    reply(Json{{"version", "0.2.0"}, {"notes", "Faster"}});
  });
  auto shell = shell_.get();
  shell_->register_operation("updater:download-and-install",
                             [shell](std::string_view label, const Json&, platform::shell::InvokeReply reply) {
                               (void)shell->emit_to(label, "tallowmere://updater-progress", Json{{"event", "Finished"}});
                               // After the event, as a download finishing on a worker would.
                               shell->post([reply] { reply(nullptr); });
                             });
  shell_->register_operation("autostart:enable", [](std::string_view, const Json&, platform::shell::InvokeReply reply) {
    reply(nullptr);
  });
  wait_loaded("main");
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
