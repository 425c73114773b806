// A dictation against fakes: the display-less shell behind a recorder of every
// event, tray change and overlay request in order, a scripted microphone, a scripted
// speech engine, and the fake shortcut, clipboard, accessibility, keys and sounds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/fake_audio_input.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey/tray_images.hpp"
#include "pipeline/app_fixture.hpp"
#include "platform/fake/fake_dictation.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/slowness.hpp"

namespace hotkey_test {

using platform::shell::Monitor;
using platform::shell::PhysicalPosition;

// Forwards to the fake shell and writes one line per event, tray change and overlay
// request: "event {json}", "tray recording", "tooltip ...", "show overlay",
// "hide overlay", "move overlay 840,960".
class TimelineShell final : public platform::shell::Shell {
 public:
  // The fixture keeps its own pointer to the same fake, so a test can call the fake directly. Such
  // calls never pass through note() and leave no line.
  explicit TimelineShell(std::shared_ptr<platform::fake::FakeShell> fake) : fake_(std::move(fake)) {}

  void post(std::function<void()> task) override { fake_->post(std::move(task)); }
  bool is_main_thread() const override { return fake_->is_main_thread(); }
  // Every event reaches the fake, but only those named kEventName leave a line. The line is
  // written before forwarding, so it is already in the list when the fake acts on the event.
  void emit(std::string_view event, const common::json::Json& payload) override {
    if (event == hotkey::kEventName) note("event " + common::json::dump_compact(payload));
    fake_->emit(event, payload);
  }
  // Events aimed at a single window are forwarded without a line, so the timeline holds broadcast
  // events only.
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const common::json::Json& payload) override {
    return fake_->emit_to(label, event, payload);
  }
  void exit(int status) override { fake_->exit(status); }
  bool has_window(std::string_view label) const override { return fake_->has_window(label); }
  std::expected<void, std::string> create_window(const platform::shell::WindowOptions& options) override {
    return fake_->create_window(options);
  }
  // Showing, hiding, focusing and moving write their line before the fake answers, and the answer
  // is not recorded. A line therefore proves that the request was made, not that it succeeded.
  std::expected<void, std::string> show_window(std::string_view label) override {
    note(fmt::format("show {}", label));
    return fake_->show_window(label);
  }
  std::expected<void, std::string> hide_window(std::string_view label) override {
    note(fmt::format("hide {}", label));
    return fake_->hide_window(label);
  }
  std::expected<void, std::string> focus_window(std::string_view label) override {
    note(fmt::format("focus {}", label));
    return fake_->focus_window(label);
  }
  std::expected<void, std::string> unminimize_window(std::string_view label) override {
    return fake_->unminimize_window(label);
  }
  std::expected<void, std::string> close_window(std::string_view label) override { return fake_->close_window(label); }
  std::expected<bool, std::string> is_window_visible(std::string_view label) override {
    return fake_->is_window_visible(label);
  }
  std::expected<void, std::string> set_window_position(std::string_view label, PhysicalPosition position) override {
    note(fmt::format("move {} {},{}", label, position.x, position.y));
    return fake_->set_window_position(label, position);
  }
  std::expected<PhysicalPosition, std::string> window_position(std::string_view label) override {
    return fake_->window_position(label);
  }
  std::optional<Monitor> window_monitor(std::string_view label) override { return fake_->window_monitor(label); }
  std::expected<void, std::string> set_window_size(std::string_view label, double width, double height) override {
    return fake_->set_window_size(label, width, height);
  }
  std::expected<void, std::string> set_window_always_on_top(std::string_view label, bool on_top) override {
    return fake_->set_window_always_on_top(label, on_top);
  }
  void on_window_destroyed(std::string_view label, std::function<void()> callback) override {
    fake_->on_window_destroyed(label, std::move(callback));
  }
  std::vector<Monitor> monitors() override { return fake_->monitors(); }
  std::optional<Monitor> primary_monitor() override { return fake_->primary_monitor(); }
  std::optional<PhysicalPosition> pointer_position() override { return fake_->pointer_position(); }
  std::expected<void, std::string> create_tray(platform::shell::TraySpec spec) override {
    return fake_->create_tray(std::move(spec));
  }
  // The icon arrives as PNG bytes, so the line gets its name from image_name(), which compares the
  // content.
  void set_tray_icon(std::span<const std::uint8_t> png, bool is_template) override {
    note("tray " + image_name(png));
    fake_->set_tray_icon(png, is_template);
  }
  void set_tray_tooltip(std::string_view tooltip) override {
    note(fmt::format("tooltip {}", tooltip));
    fake_->set_tray_tooltip(tooltip);
  }
  void set_theme(platform::shell::Theme theme) override { fake_->set_theme(theme); }

  // Returns a copy taken under the lock, so a caller can walk it while other threads go on adding
  // lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that start with one of `prefixes`.
  std::vector<std::string> lines_starting(std::initializer_list<std::string_view> prefixes) const {
    // lines() takes the mutex itself, so this method must not hold it: the mutex is not recursive.
    // Filtering then runs on the copy.
    std::vector<std::string> out;
    for (auto& line : lines()) {
      for (auto prefix : prefixes) {
        if (line.starts_with(prefix)) {
          out.push_back(line);
          // Without this break, a line matching two prefixes would be added twice, as "tray idle"
          // would for {"tray", "tray i"}.
          break;
        }
      }
    }
    return out;
  }
  // Waits (10 s at most, scaled by the build's slowness) until `count` lines equal `line`.
  bool wait_for(const std::string& line, std::size_t count = 1) const {
    // Lines written before the call count too, so a wait for something that has already happened
    // returns at once. The count runs from the last clear(), not from this call: to wait for a
    // second "hide overlay", pass 2 rather than 1. The result is false when time runs out.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::scaled(std::chrono::seconds(10)), [&] {
      return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count;
    });
  }
  // Restarts the counts that wait_for() sees. Lines from work still under way can arrive after it,
  // so let the timeline settle first.
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  // Compares byte for byte with the three known images and takes the first match. Any other
  // content, an empty span included, that equals none of them becomes "unknown" instead of failing
  // here.
  static std::string image_name(std::span<const std::uint8_t> png) {
    auto same = [&](std::span<const std::uint8_t> image) { return std::ranges::equal(png, image); };
    if (same(hotkey::tray_images::idle())) return "idle";
    if (same(hotkey::tray_images::recording())) return "recording";
    if (same(hotkey::tray_images::transcribing())) return "transcribing";
    return "unknown";
  }
  void note(std::string line) {
    {
      // The inner block releases the mutex before the notification, so a woken waiter does not run
      // straight into a held lock. All waiters are woken because each may be waiting for a
      // different line.
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }

  std::shared_ptr<platform::fake::FakeShell> fake_;
  // Guards lines_. It is mutable, like the condition variable, because the const readers have to
  // lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The speech program as a scripted engine: each run takes the next outcome.
struct ScriptedSpeech {
  // Guards the fields below, which the test and whichever engine is running may touch from
  // different threads.
  std::mutex mutex;
  // Taken from the front, one per run, so outcomes must be queued in the order of the runs.
  std::deque<std::expected<records::TranscriptionResult, records::TranscribeError>> outcomes;
  // Counts every run, including one that found no outcome waiting.
  int runs = 0;
  std::vector<std::string> last_bias;
};

// Keeps nothing but a pointer to the script. The fixture's factory makes a new engine on each
// call, so the queue, the run count and the last bias terms must live outside the engine to carry
// over from one to the next.
class ScriptedSpeechEngine final : public records::TranscribeEngine {
 public:
  explicit ScriptedSpeechEngine(std::shared_ptr<ScriptedSpeech> script) : script_(std::move(script)) {}
  std::expected<records::TranscriptionResult, records::TranscribeError> transcribe(
      records::TranscriptionRequest) override {
    std::lock_guard lock(script_->mutex);
    ++script_->runs;
    // An unscripted run fails with a recognisable error instead of reading the front of an empty
    // deque, which would be undefined behaviour.
    if (script_->outcomes.empty()) {
      return std::unexpected(records::TranscribeError::transcription_failed("no scripted outcome"));
    }
    // The outcome is moved out before pop_front() destroys its element.
    auto next = std::move(script_->outcomes.front());
    script_->outcomes.pop_front();
    return next;
  }
  records::EngineKind engine_kind() const override { return records::EngineKind::AppleSpeech; }
  bool is_available() override { return true; }
  void set_bias_terms(std::vector<std::string> terms) override {
    std::lock_guard lock(script_->mutex);
    // Replaces the previous terms, so a test sees those of the latest call only.
    script_->last_bias = std::move(terms);
  }
  void set_observers_muted(bool) override {}

 private:
  std::shared_ptr<ScriptedSpeech> script_;
};

// Sets the text and the engine kind, the same kind that ScriptedSpeechEngine reports, and leaves
// the other fields at their defaults.
inline records::TranscriptionResult spoken(std::string text) {
  records::TranscriptionResult result;
  result.text = std::move(text);
  result.engine = records::EngineKind::AppleSpeech;
  return result;
}

// A fresh application state whose events go to `shell`, with the hidden overlay window.
inline pipeline_test::TestApp make_dictation_app(settings::AppSettings settings,
                                                 const std::shared_ptr<TimelineShell>& shell,
                                                 platform::fake::FakeShell& fake) {
  auto made = pipeline_test::make_test_app(std::move(settings));
  // The sink must be swapped before the handle is copied anywhere: DictationTest copies it into
  // app and dictation afterwards, and those copies carry the sink they find here.
  made.app.events = std::make_shared<platform::shell::ShellEventSink>(shell);
  platform::shell::WindowOptions overlay;
  overlay.label = std::string(hotkey::kOverlayWindow);
  overlay.visible = false;
  // Created through the fake but on the shell's main thread. It starts hidden, so a later "show
  // overlay" line comes from the code under test.
  platform::shell::call(*shell, [&] { EXPECT_TRUE(fake.create_window(overlay)); });
  return made;
}

// Owns one set of fakes per test and wires them into a Dictation. Tests queue recognised text with
// script(), drive the shortcut with press() and release(), feed sound with speak() in between, and
// then read the timeline or the fakes.
class DictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One mono device at 16 kHz, so the 16000 samples that speak() sends by default last one
    // second.
    backend->devices = {test_support::FakeDevice{"Fake Microphone", {1, 16000, platform::audio_input::SampleFormat::F32}}};
    backend->default_device = 0;
    auto settings = settings::AppSettings::defaults();
    // No saved position, so overlay placement starts from the never-placed case.
    settings.overlay_position.reset();
    test_app = make_dictation_app(settings, shell, *fake);
    app = test_app.app;
    *app.state->mic_capture.lock() = audio::capture::MicCapture(backend->factory(), audio::resample::make_fft_resampler);

    // Dictation shares the fixture's fakes, so a test can change or inspect them after this point.
    // The factory captures the script pointer by value and does not depend on the fixture object.
    dictation = {.app = app, .shell = shell, .shortcuts = shortcuts, .sounds = sounds,
                 .delivery = {clipboard, accessibility, keys},
                 .speech_engine = [script = speech] { return std::make_unique<ScriptedSpeechEngine>(script); }};
  }

  // Runs `fn` on the shell's main thread and waits.
  template <class F>
  void on_main(F&& fn) {
    // Because the call waits for fn to finish, press() and release() may capture by reference.
    platform::shell::call(*shell, std::forward<F>(fn));
  }
  void press() {
    // Returns once the handler has returned. Work it hands to other threads may still be running,
    // so later effects are better awaited with wait_for() than checked at once.
    on_main([&] { hotkey::handle_pressed(dictation); });
  }
  void release() {
    on_main([&] { hotkey::handle_released(dictation); });
  }
  // Feeds the running microphone one buffer of a 440 Hz tone.
  void speak(std::size_t samples = 16000) {
    std::vector<float> tone(samples);
    for (std::size_t i = 0; i < samples; ++i) tone[i] = 0.3f * static_cast<float>(std::sin(i * 0.17));
    // A fatal assertion in a helper leaves only the helper: the test itself goes on after speak()
    // fails.
    ASSERT_TRUE(backend->deliver(tone));
  }
  void script(std::string text) {
    // Adds one outcome for one run. It must be queued before the engine runs, or that run ends
    // with "no scripted outcome".
    std::lock_guard lock(speech->mutex);
    speech->outcomes.push_back(spoken(std::move(text)));
  }
  // The settings lock is held while change runs, so the callback must not lock the settings again.
  void set(const std::function<void(settings::AppSettings&)>& change) { change(*app.state->settings.lock()); }
  std::vector<std::string> events() const { return shell->lines_starting({"event "}); }

  // Declared before shell, whose initialiser takes this pointer. Members are built in declaration
  // order, so swapping the two would pass on an unbuilt pointer.
  std::shared_ptr<platform::fake::FakeShell> fake = std::make_shared<platform::fake::FakeShell>();
  std::shared_ptr<TimelineShell> shell = std::make_shared<TimelineShell>(fake);
  std::shared_ptr<test_support::FakeAudioBackend> backend = std::make_shared<test_support::FakeAudioBackend>();
  std::shared_ptr<platform::fake::FakeShortcuts> shortcuts = std::make_shared<platform::fake::FakeShortcuts>();
  std::shared_ptr<platform::fake::FakeSoundPlayer> sounds = std::make_shared<platform::fake::FakeSoundPlayer>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeAccessibility> accessibility = std::make_shared<platform::fake::FakeAccessibility>();
  std::shared_ptr<platform::fake::FakeKeys> keys = std::make_shared<platform::fake::FakeKeys>();
  std::shared_ptr<ScriptedSpeech> speech = std::make_shared<ScriptedSpeech>();
  pipeline_test::TestApp test_app;
  state::AppHandle app;
  hotkey::Dictation dictation;
};

}  // namespace hotkey_test
