// The live-subtitle commands against scripted programs and the display-less shell:
// one session at a time, the subtitle window, a session that ended on its own.
#include <gtest/gtest.h>

#include "app/capture_fixture.hpp"
#include "app/live_subtitle_commands.hpp"
#include "live_subtitles/subtitle_window.hpp"

namespace {

using namespace capture_test;
namespace ls = app::live_subtitle_commands;

class LiveSubtitleCommands : public CaptureFixture {
 protected:
  // This tells only whether a session is held, not whether its program still runs; the test of a
  // program that ended on its own depends on that difference. The dereference takes for granted
  // that the status command succeeds.
  bool registered() { return *ls::get_live_subtitle_status(context()) == true; }
};

TEST_F(LiveSubtitleCommands, OneSessionAtATimeWithItsWindow) {
  services.system_audio_program = fake_system_audio("fake-live-commands");
  auto started = ls::start_live_subtitles(context(), {"mic"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->is_null());
  EXPECT_TRUE(registered());

  // Draining runs what the command posted to the main thread, so the checks below see the window
  // in its final state.
  shell.drain();
  auto window = shell.window("subtitle");
  ASSERT_TRUE(window);
  const auto& options = window->options;
  EXPECT_EQ(options.url, "subtitle.html");
  EXPECT_EQ(options.title, "");
  EXPECT_EQ(options.width, 760);
  EXPECT_EQ(options.height, 170);
  EXPECT_FALSE(options.resizable);
  EXPECT_FALSE(options.decorations);
  EXPECT_TRUE(options.transparent);
  EXPECT_TRUE(options.always_on_top);
  EXPECT_FALSE(options.focusable);
  EXPECT_TRUE(options.skip_taskbar);
  EXPECT_TRUE(options.sticky);
  EXPECT_FALSE(options.shadow);
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->focused);
  ASSERT_TRUE(window->position);
  // The default "bottom" on the fake's one 1920 x 1080 monitor.
  EXPECT_EQ(window->position->x, 580);
  // The window is centred, (1920 - 760) / 2 = 580, and 80 stay free below it: 1080 - 170 - 80 =
  // 830.
  EXPECT_EQ(window->position->y, 830);

  // The second call asks for another source, so the refusal hangs on a session being registered
  // and not on the two requests being alike.
  auto again = ls::start_live_subtitles(context(), {"both"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "live subtitles are already active");

  ASSERT_TRUE(ls::stop_live_subtitles(context()));
  EXPECT_FALSE(registered());
  shell.drain();  // the close was posted to the main thread
  EXPECT_FALSE(shell.window("subtitle"));
  // Stopping with no session registered is a success with a null answer, so a caller need not ask
  // for the status first.
  auto stopped_again = ls::stop_live_subtitles(context());
  ASSERT_TRUE(stopped_again);
  EXPECT_TRUE(stopped_again->is_null());
}

TEST_F(LiveSubtitleCommands, ASessionWhoseProgramEndedStaysRegisteredUntilStopped) {
  // What the program writes to stderr before it exits with 1 comes back as the message of the
  // error event.
  services.system_audio_program = test_support::write_fake_program("fake-live-ends", "echo 'no microphone' >&2; exit 1");
  ASSERT_TRUE(ls::start_live_subtitles(context(), {"both"}));
  // The program ends in its own time, so the test waits. "ended" is the last of the two events,
  // which means the error is already in the sink when the wait returns.
  ASSERT_TRUE(sink->wait_for("live-subtitle", [](auto& value) { return value["type"] == "ended"; }));
  auto events = sink->named("live-subtitle");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::dump_compact(events[0].payload), R"({"type":"error","message":"no microphone"})");
  EXPECT_TRUE(registered());
  auto refused = ls::start_live_subtitles(context(), {"both"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "live subtitles are already active");
  ASSERT_TRUE(ls::stop_live_subtitles(context()));
  EXPECT_FALSE(registered());
}

TEST_F(LiveSubtitleCommands, AWindowThatCannotBeBuiltLeavesTheSessionRunning) {
  services.system_audio_program = fake_system_audio("fake-live-nowindow");
  shell.fail_next_create("no display");
  auto started = ls::start_live_subtitles(context(), {"both"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not open subtitle window: no display");
  // The error answer does not mean that nothing was started: the session was registered before the
  // window failed, and it takes a stop to clear it.
  EXPECT_TRUE(registered());
  ASSERT_TRUE(ls::stop_live_subtitles(context()));
}

TEST_F(LiveSubtitleCommands, AnOpenWindowIsShownAndPlacedAgain) {
  services.system_audio_program = fake_system_audio("fake-live-reshow");
  // The guard is a temporary, gone at the end of the statement, so the lock is free again before
  // the start command runs.
  app.state->settings.lock()->subtitle_position = "top";
  auto hidden = platform::shell::call(shell, [&] {
    auto options = live_subtitles::subtitle_window_options();
    options.visible = false;
    return shell.create_window(options);
  });
  ASSERT_TRUE(hidden) << hidden.error();
  ASSERT_TRUE(ls::start_live_subtitles(context(), {"system"}));
  shell.drain();
  auto window = shell.window("subtitle");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  ASSERT_TRUE(window->position);
  // "top" gives 60 where the default "bottom" gives 830, so the start placed the open window by
  // the current setting.
  EXPECT_EQ(window->position->y, 60);
  ASSERT_TRUE(ls::stop_live_subtitles(context()));
}

TEST_F(LiveSubtitleCommands, TranslationStatusOfTheRealProgram) {
  services.system_audio_program = real_program();
  // The request leaves its second field empty, and the answer still names a source, "en".
  auto status = ls::get_translation_status(context(), {"de", std::nullopt});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(json::dump_compact(*status), R"({"status":"unsupported","source":"en","target":"de"})");
}

}  // namespace
