// The dictation controller against the fake shell, microphone and speech engine.
#include <atomic>
#include <future>
#include <thread>

#include "dictation_fixture.hpp"
#include "common/files.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace hotkey_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Plays whole dictations against fakes: a press starts the microphone, speak() feeds it, and the
// release has the speech engine return what script() queued, so the script must be in place before
// the release. The results arrive later on other threads, so tests wait for a line in the fake
// shell's log, or drain the fake, before they compare events, sounds, clipboard and history. Some
// tests call press() and release() directly; others register a shortcut and fire it on the window
// thread. The last two need no fixture and check only the JSON form of the events.
const std::string kIdleTooltip = "tooltip Tallowmere — Hold ⌥D to dictate";

TEST_F(DictationTest, OneDictationSendsEachStateWithItsTrayAndHidesTheOverlayLater) {
  script("hello world");
  press();
  speak();
  release();
  // The hide is the last line expected, so once it is logged the list compared below is complete.
  ASSERT_TRUE(shell->wait_for("hide overlay"));

  // No "focus " line is expected below, but the prefix is asked for so that one would break the
  // exact match.
  EXPECT_THAT(shell->lines_starting({"event ", "tray ", "tooltip ", "show ", "hide ", "move ", "focus "}),
              ElementsAre("move overlay 840,960", "show overlay",                                    //
                          R"(event {"phase":"recording"})", "tray recording", "tooltip Tallowmere — Recording...",
                          R"(event {"phase":"transcribing"})", "tray transcribing",
                          "tooltip Tallowmere — Transcribing...",
                          R"(event {"phase":"idle","text":"hello world","outputStatus":"pasted"})", "tray idle",
                          kIdleTooltip, "hide overlay"));
  EXPECT_THAT(sounds->played(), ElementsAre("Tink", "Pop"));
  EXPECT_EQ(clipboard->text(), "hello world");
  // The list is exact and ordered: the trust question comes before the insert, and a second insert
  // would fail the test.
  EXPECT_THAT(accessibility->calls(), ElementsAre("is_trusted", "insert:hello world"));

  // The first hide remembers the place, also when the overlay was never dragged.
  EXPECT_EQ(app.state->settings.lock()->overlay_position, (settings::OverlayPosition{840, 960}));
  // Checked again through load(), because a place kept only in the running state would pass the
  // line above.
  EXPECT_EQ(settings::load().overlay_position, (settings::OverlayPosition{840, 960}));
  auto sessions = app.state->history.lock()->list_sessions(10);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].mode, records::SessionMode::Dictation);
}

TEST_F(DictationTest, ThePlaceTheOverlayWasLeftAtIsWhereTheNextDictationShowsIt) {
  set([](settings::AppSettings& s) { s.overlay_position = settings::OverlayPosition{300, 200}; });
  // Has to be set before the press, since the press is what moves the overlay into place.
  script("one");
  press();
  EXPECT_TRUE(shell->wait_for("move overlay 300,200"));
  speak();
  release();
  ASSERT_TRUE(shell->wait_for("hide overlay"));
}

TEST_F(DictationTest, ASecondPressCancelsThePendingHideOfTheFirstDictation) {
  script("first");
  script("second");
  press();
  speak();
  release();
  // Waits for the idle event and not for the hide, so that the second press falls between the two.
  ASSERT_TRUE(shell->wait_for(R"(event {"phase":"idle","text":"first","outputStatus":"pasted"})"));
  press();  // within the 1.4 s of the first hide
  speak();
  release();
  ASSERT_TRUE(shell->wait_for("hide overlay"));

  auto lines = shell->lines_starting({"event ", "hide "});
  // Without a stray hide the filtered lines are recording, transcribing, idle "first", recording,
  // transcribing, idle "second", hide: the second idle is at 5 and the first hide at 6. A hide
  // left over from the first dictation would get a smaller index than the second idle.
  auto second_idle = std::find(lines.begin(), lines.end(),
                               R"(event {"phase":"idle","text":"second","outputStatus":"pasted"})");
  auto first_hide = std::find(lines.begin(), lines.end(), "hide overlay");
  // A leftover hide would also satisfy the wait above, perhaps before the second idle event is
  // logged; the search then finds nothing and the test stops here.
  ASSERT_NE(second_idle, lines.end());
  EXPECT_LT(second_idle - lines.begin(), first_hide - lines.begin()) << "the first dictation's hide went ahead";
}

TEST_F(DictationTest, APressWhileTheMicrophoneRunsIsIgnored) {
  script("once");
  press();
  press();  // an auto-repeat, or a release that never came
  speak();
  release();
  ASSERT_TRUE(shell->wait_for("hide overlay"));
  EXPECT_THAT(events(), ElementsAre(R"(event {"phase":"recording"})", R"(event {"phase":"transcribing"})",
                                    R"(event {"phase":"idle","text":"once","outputStatus":"pasted"})"));
  // A single pair of sounds, like the single "recording" event, shows that the second press did
  // not start another dictation.
  EXPECT_THAT(sounds->played(), ElementsAre("Tink", "Pop"));
}

TEST_F(DictationTest, APressDuringACaptureRecordingIsRefusedAndItsReleaseIgnored) {
  *app.state->capture_recording.lock() = state::CaptureRecording{};
  // Created after the setup, so it holds only what the press and the release log.
  test_support::LogCapture log;
  press();
  release();
  // An ignored release leaves no line to wait for, so the queued work is drained before the exact
  // list is compared.
  fake->drain();
  EXPECT_THAT(shell->lines_starting({"event ", "tray ", "show ", "move "}),
              ElementsAre(R"(event {"phase":"error","error":"Dictation is unavailable while a capture recording is running."})",
                          "tray idle"));
  EXPECT_FALSE(backend->playing());
  EXPECT_THAT(sounds->played(), IsEmpty());
  // Lines of every level count here, so the refusal may not even leave an informational one.
  EXPECT_THAT(log.lines(), IsEmpty());
}

// The capture slot is empty at the press and filled by hand before the first release, which must
// then leave the microphone on. Once the slot is emptied, a second release ends that same
// recording without a new press.
TEST_F(DictationTest, AReleaseDuringACaptureLeavesAnEarlierDictationRecording) {
  press();
  *app.state->capture_recording.lock() = state::CaptureRecording{};
  release();
  EXPECT_TRUE(backend->playing());
  app.state->capture_recording.lock()->reset();
  // Queued only now because the first release must not use up an outcome; the second one does.
  script("later");
  speak();
  release();
  ASSERT_TRUE(shell->wait_for(R"(event {"phase":"idle","text":"later","outputStatus":"pasted"})"));
}

TEST_F(DictationTest, FailedTranscriptionsSendTheirTextAndHideTheOverlayAtOnce) {
  struct Case {
    std::string engine;
    std::string message;
    bool warns;
  };
  for (const auto& c : {Case{"apple_speech", "Apple SpeechAnalyzer failed and Whisper model is not loaded.", true},
                        Case{"whisper", "Model not downloaded. Please download a model from Settings.", false}}) {
    SCOPED_TRACE(c.engine);
    // Both rounds share one fake shell, so the lines of the round before are dropped first.
    shell->clear();
    set([&](settings::AppSettings& s) { s.engine = c.engine; });
    test_support::LogCapture log;
    press();  // no outcome scripted: the speech engine fails
    speak();
    release();
    const auto error_event = R"(event {"phase":"error","error":")" + c.message + R"("})";
    ASSERT_TRUE(shell->wait_for(error_event));
    // Drained after the error event was seen, so that a hide sent after it would show up as the
    // last line and fail the comparison below.
    fake->drain();
    auto lines = shell->lines_starting({"event ", "hide "});
    // On failure the hide comes just before the error event, whereas a successful dictation sends
    // its idle event first and hides later.
    EXPECT_THAT(std::vector(lines.end() - 2, lines.end()), ElementsAre("hide overlay", error_event));

    std::vector<std::string> logged;
    for (const auto& line : log.lines()) {
      // Only warnings and errors are compared; informational lines may come and go.
      if (line.level != common::log::Level::Info) logged.push_back(line.message);
    }
    std::vector<std::string> expected;
    // The prefix appears twice because the engine's own error already carries it when the fallback
    // message wraps it.
    if (c.warns) expected.push_back("Apple SpeechAnalyzer failed, falling back to Whisper: transcription failed: transcription failed: no scripted outcome");
    expected.push_back("transcription failed: " + c.message);
    EXPECT_EQ(logged, expected);
  }
  // Two dictations but one run: the first round's log quotes the engine's "no scripted outcome",
  // so the whisper round ended before reaching the engine.
  EXPECT_EQ(speech->runs, 1);
  EXPECT_THAT(*app.state->history.lock()->list_sessions(10), IsEmpty());
  EXPECT_EQ(clipboard->writes(), 0);
}

TEST_F(DictationTest, WithSoundsAndOverlayOffNoPlayerStartsAndTheOverlayOnlyHides) {
  set([](settings::AppSettings& s) {
    s.sound_enabled = false;
    s.show_recording_overlay = false;
  });
  script("quiet");
  press();
  speak();
  release();
  // The hide is sent even though the overlay was never shown, so it still marks the end of the
  // dictation.
  ASSERT_TRUE(shell->wait_for("hide overlay"));
  EXPECT_THAT(sounds->played(), IsEmpty());
  EXPECT_THAT(shell->lines_starting({"show ", "move "}), IsEmpty());
}

TEST_F(DictationTest, DeliveryOutcomesBecomeTheOutputStatus) {
  struct Case {
    bool auto_paste;
    std::optional<std::string> clipboard_error;
    std::string status;
  };
  // With pasting off the text stops at the clipboard; with pasting on, a clipboard that cannot be
  // written makes the whole delivery "failed".
  for (const auto& c : {Case{false, std::nullopt, "copiedToClipboard"}, Case{true, "no display", "failed"}}) {
    SCOPED_TRACE(c.status);
    shell->clear();
    set([&](settings::AppSettings& s) { s.auto_paste = c.auto_paste; });
    // Assigned in every round, so a case without an error also clears one set earlier.
    clipboard->fail_with = c.clipboard_error;
    script("");
    press();
    speak();
    release();
    // An empty transcript is delivered and reported like any other text.
    ASSERT_TRUE(shell->wait_for(R"(event {"phase":"idle","text":"","outputStatus":")" + c.status + R"("})"));
    // Lets this round's delayed hide happen before the next round clears the log; otherwise it
    // could turn up among that round's lines.
    ASSERT_TRUE(shell->wait_for("hide overlay"));
  }
}

TEST_F(DictationTest, AStreamFailureIsReportedAndTheReleaseStillStops) {
  script("after the failure");
  press();
  speak();
  ASSERT_TRUE(backend->fail("device unplugged"));
  ASSERT_TRUE(shell->wait_for(R"(event {"phase":"error","error":"microphone stream stopped: device unplugged"})"));
  release();
  // Read straight after the release with no wait, so the microphone has to be off by the time
  // release() returns.
  EXPECT_FALSE(backend->playing());
}

TEST_F(DictationTest, AFailedMicrophoneStartIsReportedAndTheReleaseReportsTheStop) {
  backend->default_device.reset();
  press();
  release();
  fake->drain();
  // The press that failed does not swallow its release: the release tries to stop a capture that
  // never began and reports an error of its own.
  EXPECT_THAT(events(), ElementsAre(R"(event {"phase":"error","error":"no default input device found"})",
                                    R"(event {"phase":"error","error":"capture not started"})"));
  EXPECT_THAT(shell->lines_starting({"show "}), IsEmpty());
}

TEST_F(DictationTest, TheShortcutDrivesTheController) {
  ASSERT_TRUE(hotkey::register_with_shortcut(dictation, "alt+d"));
  script("by the keys");
  on_main([&] { EXPECT_TRUE(shortcuts->press("alt+d")); });
  // The press runs off the window thread: the microphone is on once "recording" is sent.
  ASSERT_TRUE(shell->wait_for(R"(event {"phase":"recording"})"));
  speak();
  on_main([&] { EXPECT_TRUE(shortcuts->release("alt+d")); });
  ASSERT_TRUE(shell->wait_for(R"(event {"phase":"idle","text":"by the keys","outputStatus":"pasted"})"));
  ASSERT_TRUE(shell->wait_for("hide overlay"));
}

// Whether the window thread runs a task handed to it (within 10 s, scaled), without
// the test waiting on it for good.
bool window_thread_answers(platform::fake::FakeShell& fake) {
  // Shared with the posted task, which may run after the deadline has passed and this function has
  // returned; a local flag would be gone by then.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  fake.post([answered] { answered->store(true); });
  const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(10));
  while (!answered->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return answered->load();
}

// A microphone slow to start (a sound server that does not answer): the shortcut's
// press leaves the windows answering, and a release before the start ends that
// dictation once the start is done: the microphone off again, no "recording", no
// sound, no overlay, and the next dictation as usual.
TEST_F(DictationTest, AReleaseBeforeTheMicrophoneStartedEndsTheDictationAndTheWindowsKeepAnswering) {
  ASSERT_TRUE(hotkey::register_with_shortcut(dictation, "alt+d"));
  std::promise<void> open;
  // A shared future because the hook below is stored as a copyable callable, and a plain future
  // can only be moved.
  auto gate = open.get_future().share();
  auto starting = std::make_shared<std::atomic<bool>>(false);
  backend->before_play = [gate, starting] {
    // Raised before the wait, so the test can tell that the start was reached while it is still
    // held up.
    starting->store(true);
    gate.wait();
  };
  // Posted without waiting: if the press blocked the window thread at the gate, the test would
  // still go on and fail at the check below instead of hanging.
  fake->post([&] { EXPECT_TRUE(shortcuts->press("alt+d")); });
  const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(10));
  while (!starting->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(starting->load()) << "the press never started the microphone";
  EXPECT_TRUE(window_thread_answers(*fake)) << "the window thread waits for the microphone";
  fake->post([&] { EXPECT_TRUE(shortcuts->release("alt+d")); });
  EXPECT_TRUE(window_thread_answers(*fake));
  // The gate is still closed, so neither the press nor the early release may have sent an event
  // yet.
  EXPECT_THAT(events(), IsEmpty());
  open.set_value();

  ASSERT_TRUE(shell->wait_for(
      R"(event {"phase":"error","error":"The shortcut was released before the microphone started."})"));
  EXPECT_FALSE(backend->playing());
  backend->before_play = nullptr;

  script("after the tap");
  on_main([&] { EXPECT_TRUE(shortcuts->press("alt+d")); });
  ASSERT_TRUE(shell->wait_for(R"(event {"phase":"recording"})"));
  speak();
  on_main([&] { EXPECT_TRUE(shortcuts->release("alt+d")); });
  ASSERT_TRUE(shell->wait_for(R"(event {"phase":"idle","text":"after the tap","outputStatus":"pasted"})"));
  EXPECT_THAT(events(),
              ElementsAre(R"(event {"phase":"error","error":"The shortcut was released before the microphone started."})",
                          R"(event {"phase":"recording"})", R"(event {"phase":"transcribing"})",
                          R"(event {"phase":"idle","text":"after the tap","outputStatus":"pasted"})"));
  EXPECT_THAT(sounds->played(), ElementsAre("Tink", "Pop"));
  // Two presses but one "show": the dictation released too early never brought up the overlay.
  EXPECT_EQ(shell->lines_starting({"show "}), std::vector<std::string>{"show overlay"});
}

// A capture recording holds its lock across its own microphone start: a press meanwhile
// waits for it off the window thread, then dictates as usual.
TEST_F(DictationTest, APressWaitingOnTheCaptureLockLeavesTheWindowsAnswering) {
  ASSERT_TRUE(hotkey::register_with_shortcut(dictation, "alt+d"));
  std::promise<void> held;
  std::promise<void> let_go;
  std::thread capture_start([&] {
    // The guard lives until the end of the lambda, so the lock stays held until let_go is set.
    auto recording = app.state->capture_recording.lock();
    held.set_value();
    let_go.get_future().wait();
  });
  // Without this wait the press could take the lock first and the test would prove nothing.
  held.get_future().wait();
  fake->post([&] { EXPECT_TRUE(shortcuts->press("alt+d")); });
  EXPECT_TRUE(window_thread_answers(*fake)) << "the window thread waits for the capture lock";
  EXPECT_THAT(events(), IsEmpty());
  let_go.set_value();
  capture_start.join();

  // Can be queued after the lock is let go, as the outcome is needed only once the shortcut is
  // released.
  script("after the capture start");
  ASSERT_TRUE(shell->wait_for(R"(event {"phase":"recording"})"));
  speak();
  on_main([&] { EXPECT_TRUE(shortcuts->release("alt+d")); });
  ASSERT_TRUE(shell->wait_for(R"(event {"phase":"idle","text":"after the capture start","outputStatus":"pasted"})"));
}

TEST_F(DictationTest, ChangingTheShortcutNeverLeavesNoGrab) {
  ASSERT_TRUE(hotkey::register_with_shortcut(dictation, "alt+d"));

  // Another spelling of the same shortcut keeps the one grab.
  EXPECT_TRUE(hotkey::change_shortcut(dictation, "alt+d", "Alt+D"));
  EXPECT_THAT(shortcuts->grabbed(), ElementsAre("alt+d"));

  // A refused shortcut leaves the old one working.
  shortcuts->refuse("ctrl+shift+space", "the shortcut is taken by another program");
  EXPECT_EQ(hotkey::change_shortcut(dictation, "Alt+D", "ctrl+shift+space").error(),
            "failed to register shortcut: the shortcut is taken by another program");
  // This one fails for want of a key, not because it was refused, yet carries the same prefix and
  // also leaves the old grab alone.
  EXPECT_EQ(hotkey::change_shortcut(dictation, "Alt+D", "alt+").error(), R"(failed to register shortcut: no key in "alt+")");
  EXPECT_THAT(shortcuts->grabbed(), ElementsAre("alt+d"));

  // A failed release of the old one is only logged.
  test_support::LogCapture log;
  shortcuts->fail_next_unregister("BadValue");
  // The change counts as a success because the new shortcut is grabbed; the old one simply stays
  // grabbed beside it.
  EXPECT_TRUE(hotkey::change_shortcut(dictation, "alt+d", "super+space"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "failed to unregister old shortcut alt+d: BadValue");
  EXPECT_EQ(log.lines()[0].target, "tallowmere_lib::hotkey");
  EXPECT_TRUE(hotkey::change_shortcut(dictation, "super+space", "ctrl+1"));
  // The grabs went from "alt+d" to "alt+d" and "super+space" when the release failed, and then
  // "super+space" was exchanged for "ctrl+1". The leftover "alt+d" is not tried again.
  EXPECT_THAT(shortcuts->grabbed(), ElementsAre("alt+d", "ctrl+1"));
}

TEST(DictationEvent, AbsentKeysAreLeftOut) {
  auto json = [](const hotkey::DictationEvent& event) {
    common::json::Json out;
    hotkey::to_json(out, event);
    return common::json::dump_compact(out);
  };
  using hotkey::DictationPhase;
  EXPECT_EQ(json({DictationPhase::Transcribing}), R"({"phase":"transcribing"})");
  // The values are given by position: phase, text, error, output status. The empty second place
  // keeps the message from being taken as text.
  EXPECT_EQ(json({DictationPhase::Error, std::nullopt, "capture is not active"}),
            R"({"phase":"error","error":"capture is not active"})");
  EXPECT_EQ(json({DictationPhase::Idle, "hi", std::nullopt, hotkey::OutputStatus::CopiedToClipboard}),
            R"({"phase":"idle","text":"hi","outputStatus":"copiedToClipboard"})");
}

// The payloads the pages are tested with are the controller's own forms.
TEST(DictationEvent, MatchesThePagesContractFixtures) {
  using hotkey::DictationPhase;
  const std::vector<std::pair<std::string, hotkey::DictationEvent>> cases{
      {"dictation-state-recording", {DictationPhase::Recording}},
      {"dictation-state-transcribing", {DictationPhase::Transcribing}},
      {"dictation-state-idle",
       {DictationPhase::Idle, "Let us meet on Friday.", std::nullopt, hotkey::OutputStatus::Pasted}},
      {"dictation-state-error",
       {DictationPhase::Error, std::nullopt, "Model not downloaded. Please download a model from Settings."}},
  };
  for (const auto& [name, event] : cases) {
    SCOPED_TRACE(name);
    // Each case name is also the name of its fixture file, so renaming one means renaming the
    // other.
    auto text = common::files::read_all(test_support::test_source_dir() / "fixtures" / "contract" / (name + ".json"));
    ASSERT_TRUE(text) << text.error();
    auto fixture = common::json::parse(*text);
    ASSERT_TRUE(fixture) << fixture.error();
    common::json::Json ours;
    hotkey::to_json(ours, event);
    // Both sides go through the same compact dump, so the fixture's spacing does not matter, but a
    // missing, extra or different value does.
    EXPECT_EQ(common::json::dump_compact(ours), common::json::dump_compact(*fixture));
  }
}

}  // namespace
}  // namespace hotkey_test
