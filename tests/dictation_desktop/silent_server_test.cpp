// The dictation shortcut with a sound server that takes the connection and never
// answers (one that is stopped): the real X11 grab and the real microphone, the window
// thread's main loop watched by a 10 ms timer for the time the press takes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "common/unique_fd.hpp"
#include "hotkey/dictation_fixture.hpp"
#include "platform/desktop/dictation_services.hpp"
#include "support/test_env.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The gaps between the ticks of a 10 ms timer on the main loop: how long the window
// thread went without running anything.
class GapMeter {
 public:
  GapMeter() : source_(g_timeout_add(10, tick, this)) {}
  ~GapMeter() { g_source_remove(source_); }
  static gboolean tick(gpointer data) {
    auto* self = static_cast<GapMeter*>(data);
    const auto now = Clock::now();
    self->longest_ = std::max(self->longest_, now - self->last_);
    self->last_ = now;
    ++self->ticks_;
    return G_SOURCE_CONTINUE;
  }
  Clock::duration longest() const { return std::max(longest_, Clock::now() - last_); }
  long ticks() const { return ticks_; }

 private:
  Clock::time_point last_ = Clock::now();
  Clock::duration longest_{};
  long ticks_ = 0;
  guint source_;
};

// Runs the main loop until `condition` holds or the (scaled) time is up.
bool iterate_until(const std::function<bool()>& condition, std::chrono::seconds timeout = 30s) {
  const auto deadline = Clock::now() + test_support::scaled(timeout);
  while (!condition() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  return condition();
}

// A Unix socket that queues connections and never accepts one.
common::UniqueFd silent_server(const std::string& path) {
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return {};
  }
  return fd;
}

bool connection_waiting(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return ::poll(&watch, 1, 0) == 1;
}

void send_key(Display* display, KeySym key, bool down) {
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down ? True : False, 0);
  XSync(display, False);
}

TEST(SilentSoundServer, TheShortcutsPressLeavesTheWindowThreadAnswering) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const auto socket_path = (test_support::test_root() / "silent-pulse").string();
  auto server = silent_server(socket_path);
  ASSERT_TRUE(server) << "could not listen on " << socket_path;
  ::setenv("PULSE_SERVER", ("unix:" + socket_path).c_str(), 1);

  auto fake = std::make_shared<platform::fake::FakeShell>();
  auto shell = std::make_shared<hotkey_test::TimelineShell>(fake);
  auto settings = settings::AppSettings::defaults();
  settings.sound_enabled = false;
  auto test_app = hotkey_test::make_dictation_app(settings, shell, *fake);
  auto shortcuts = platform::desktop::make_x11_shortcuts();
  hotkey::Dictation dictation{.app = test_app.app, .shell = shell, .shortcuts = shortcuts,
                              .sounds = std::make_shared<platform::fake::FakeSoundPlayer>(), .delivery = {}};
  ASSERT_TRUE(hotkey::register_with_shortcut(dictation, "alt+d"));

  Display* keyboard = XOpenDisplay(nullptr);
  ASSERT_NE(keyboard, nullptr);
  auto errors = [&] { return shell->lines_starting({R"(event {"phase":"error")"}); };

  GapMeter meter;
  send_key(keyboard, XK_Alt_L, true);
  send_key(keyboard, XK_d, true);
  // The press reaches the sound server, which keeps it waiting.
  ASSERT_TRUE(iterate_until([&] { return connection_waiting(server.get()) || !errors().empty(); }));
  const long ticks_at_connection = meter.ticks();
  // The window thread keeps running its timer while the microphone's start waits.
  EXPECT_TRUE(iterate_until([&] { return meter.ticks() >= ticks_at_connection + 5 || !errors().empty(); }));
  EXPECT_THAT(errors(), testing::IsEmpty()) << "the main loop ran nothing while the microphone started";
  // Let go while the microphone is still starting.
  send_key(keyboard, XK_d, false);
  send_key(keyboard, XK_Alt_L, false);

  ASSERT_TRUE(iterate_until([&] { return errors().size() >= 2; }, 60s)) << testing::PrintToString(shell->lines());
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(meter.longest());
  EXPECT_THAT(errors()[0], testing::HasSubstr("did not answer within 5 seconds"));
  EXPECT_EQ(errors()[1], R"(event {"phase":"error","error":"capture not started"})");
  EXPECT_FALSE(test_app.app.state->mic_capture.lock()->is_running());
  EXPECT_THAT(shell->lines_starting({R"(event {"phase":"recording"})", "show "}), testing::IsEmpty());
  // The figure, not a bound: how long the window thread went without running its timer.
  RecordProperty("longest_main_loop_gap_ms", static_cast<int>(longest.count()));
  std::cout << "longest main-loop gap during the press and release: " << longest.count() << " ms\n";

  (void)shortcuts->unregister("alt+d");
  XCloseDisplay(keyboard);
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
