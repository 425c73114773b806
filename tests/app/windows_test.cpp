// The popover's placement, the capture and settings windows, and the tray handlers,
// against the display-less shell.
#include <gtest/gtest.h>

#include "app/windows.hpp"
#include "platform/fake/fake_shell.hpp"

namespace {

using app::windows::handle_tray_click;
using app::windows::handle_tray_menu_item;
using platform::fake::FakeShell;
using platform::shell::ButtonState;
using platform::shell::MouseButton;
using platform::shell::TrayEvent;
using platform::shell::WindowOptions;

// The popover starts hidden, so a first click has to show it. An ASSERT in a helper leaves the
// helper only; the calling test goes on after a failure here.
void make_popover(FakeShell& shell) {
  WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  options.visible = false;
  ASSERT_TRUE(shell.create_window(options));
}

// The one event that toggles the popover: a single click, left button, at the moment of release.
// The point is where the popover gets placed.
TrayEvent left_release(double x, double y) {
  return TrayEvent{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up, {x, y}};
}

TEST(Windows, NormalizeView) {
  // The three known views pass unchanged and the match is case-sensitive. Anything else, the empty
  // string included, becomes "capture", so a caller always ends up with a view that exists.
  const std::pair<std::string, std::string> cases[] = {
      {"history", "history"}, {"import", "import"}, {"capture", "capture"},
      {"Import", "capture"},  {"", "capture"},      {"settings", "capture"},
  };
  for (const auto& [view, expected] : cases) EXPECT_EQ(app::windows::normalize_view(view), expected) << view;
}

TEST(Windows, LeftClickTogglesPopoverUnderTheIcon) {
  FakeShell shell;
  make_popover(shell);
  // The popover goes 160 to the left of the click and 5 below it: x is 1000 - 160 = 840 and y is
  // 20 + 5 = 25.
  handle_tray_click(shell, left_release(1000, 20));
  auto popover = shell.window("main");
  ASSERT_TRUE(popover->position);
  EXPECT_EQ(popover->position->x, 840);
  EXPECT_EQ(popover->position->y, 25);
  EXPECT_TRUE(popover->visible);
  EXPECT_TRUE(popover->focused);

  // The same click on a visible popover hides it, so the handler decides by the window's present
  // state.
  handle_tray_click(shell, left_release(1000, 20));
  EXPECT_FALSE(shell.window("main")->visible);
}

TEST(Windows, ClickNearTheLeftEdgeKeepsPopoverOnScreen) {
  FakeShell shell;
  make_popover(shell);
  // 100.7 - 160 is -59.3, which would lie off the screen, so x is held at 0.
  handle_tray_click(shell, left_release(100.7, 10.9));
  auto popover = shell.window("main");
  EXPECT_EQ(popover->position->x, 0);
  EXPECT_EQ(popover->position->y, 15);  // 15.9 cut toward zero
}

TEST(Windows, OnlyALeftReleaseToggles) {
  FakeShell shell;
  make_popover(shell);
  // Each event differs from left_release in one respect: the button is still down, it is the right
  // button, it is a double click, or the pointer merely enters.
  handle_tray_click(shell, TrayEvent{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Down, {500, 5}});
  handle_tray_click(shell, TrayEvent{TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Up, {500, 5}});
  handle_tray_click(shell, TrayEvent{TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up, {500, 5}});
  handle_tray_click(shell, TrayEvent{TrayEvent::Kind::Enter, MouseButton::Left, ButtonState::Up, {500, 5}});
  EXPECT_FALSE(shell.window("main")->visible);
}

TEST(Windows, ImportItemCreatesOrRetargetsTheCaptureWindow) {
  FakeShell shell;
  // No capture window exists yet, so this creates one, and the view to open travels in its URL.
  handle_tray_menu_item(shell, "import-file");
  auto capture = shell.window("capture");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->options.url, "capture.html?view=import");
  EXPECT_EQ(capture->options.title, "Tallowmere");
  EXPECT_EQ(capture->options.width, 800);
  EXPECT_EQ(capture->options.height, 600);
  EXPECT_EQ(capture->options.min_width, 560);
  EXPECT_EQ(capture->options.min_height, 420);
  // A new window reads its view from the URL, so no event goes out for it.
  EXPECT_TRUE(shell.events_named("capture:set-view").empty());

  // Hidden first, so that the next menu item must both switch the view and bring the window back.
  ASSERT_TRUE(shell.hide_window("capture"));
  // The window exists now, so it is kept and told its new view by an event instead of a new URL.
  handle_tray_menu_item(shell, "start-capture");
  auto events = shell.events_named("capture:set-view");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "");  // to every window
  EXPECT_EQ(events[0].payload, "capture");
  EXPECT_TRUE(shell.window("capture")->visible);
}

TEST(Windows, SettingsWindowIsCreatedOnceAndRaised) {
  FakeShell shell;
  ASSERT_TRUE(app::windows::show_settings_window(shell));
  // Hiding the window between the calls shows that the second call makes an existing window
  // visible again rather than just succeeding.
  ASSERT_TRUE(shell.hide_window("settings"));
  ASSERT_TRUE(app::windows::show_settings_window(shell));
  auto settings = shell.window("settings");
  EXPECT_TRUE(settings->visible);
  EXPECT_EQ(settings->options.title, "Tallowmere Settings");
  EXPECT_EQ(settings->options.min_width, 440);
}

TEST(Windows, CreationFailureNamesTheWindow) {
  FakeShell shell;
  // The failure applies to the next creation alone, so it is set again before the settings window.
  // The shell's own text ends up after a prefix naming the window.
  shell.fail_next_create("no display");
  EXPECT_EQ(app::windows::show_capture_window(shell, "history").error(), "could not open capture window: no display");
  shell.fail_next_create("no display");
  EXPECT_EQ(app::windows::show_settings_window(shell).error(), "could not open settings window: no display");
}

TEST(Windows, TrayHasFourItemsAndQuitExitsWithZero) {
  FakeShell shell;
  ASSERT_TRUE(app::windows::build_tray(shell, {}));
  auto tray = shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  // An ASSERT, because the lines below index the menu up to 3.
  ASSERT_EQ(tray->menu.size(), 4u);
  EXPECT_EQ(tray->menu[0].text, "Start Capture\u2026");
  EXPECT_EQ(tray->menu[3].id, "quit");
  // A left click is taken by the popover toggle, so the menu must not open on it.
  EXPECT_FALSE(tray->menu_on_left_click);
  // Calls the handler the tray was built with. The fake shell records the exit status instead of
  // ending the process, so the test can read it.
  tray->on_menu_item("quit");
  EXPECT_EQ(shell.exit_status(), 0);
}

TEST(Windows, ClosingThePopoverOnlyHidesIt) {
  FakeShell shell;
  WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  // This flag makes the difference between the two closings below: the popover survives as a
  // hidden window that show_popover can bring back, while the settings window goes away.
  options.hide_on_close = true;
  ASSERT_TRUE(shell.create_window(options));
  shell.user_closes("main");
  ASSERT_TRUE(shell.window("main"));
  EXPECT_FALSE(shell.window("main")->visible);
  app::windows::show_popover(shell);
  EXPECT_TRUE(shell.window("main")->visible);

  ASSERT_TRUE(app::windows::show_settings_window(shell));
  shell.user_closes("settings");
  // After a close the settings window no longer exists, so the next show has to create it again.
  EXPECT_FALSE(shell.window("settings"));
}

TEST(Windows, CallRunsOnTheMainThread) {
  FakeShell shell;
  // The test's own thread is not the shell's main thread, so a true answer below can come only
  // from the function having been run elsewhere. call hands back its result, which means it waits
  // for it.
  EXPECT_FALSE(shell.is_main_thread());
  EXPECT_TRUE(platform::shell::call(shell, [&] { return shell.is_main_thread(); }));
}

}  // namespace
