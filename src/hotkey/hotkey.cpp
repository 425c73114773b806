// The dictation controller: shortcut handlers, the transcription thread, the overlay,
// the tray and the sounds.
#include "hotkey/hotkey.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/contract.hpp"
#include "common/companion.hpp"
#include "common/log.hpp"
#include "hotkey/tray_images.hpp"
#include "pipeline/orchestrator.hpp"
#include "pipeline/vocabulary.hpp"
#include "transcribe/apple_speech.hpp"

namespace hotkey {
namespace {

using platform::shell::Monitor;
using platform::shell::PhysicalPosition;
using pipeline::orchestrator::DictationTranscript;
using pipeline::orchestrator::Pipeline;

constexpr std::string_view kTarget = "tallowmere_lib::hotkey";
constexpr std::string_view kCaptureRunning = "Dictation is unavailable while a capture recording is running.";
constexpr std::string_view kFallbackWithoutModel = "Apple SpeechAnalyzer failed and Whisper model is not loaded.";
constexpr std::string_view kNoModel = "Model not downloaded. Please download a model from Settings.";
constexpr auto kHideDelay = std::chrono::seconds(1) + std::chrono::nanoseconds(400'000'000);
constexpr std::string_view kReleasedBeforeStart = "The shortcut was released before the microphone started.";

// A press; `lane_press` is its number when the shortcut's lane runs it.
void press(const Dictation& dictation, std::optional<std::uint64_t> lane_press);

// The shortcut's presses and releases, handled one after another on a thread of their
// own: a press starts the microphone, which takes seconds when the sound server does not
// answer, and both wait on the state's locks (a capture starting holds its lock across
// its own microphone start); the window thread only hands them on.
class KeyLane {
 public:
  static KeyLane& instance() {
    static KeyLane* lane = new KeyLane;  // its thread runs for the life of the process
    return *lane;
  }

  // Window thread: never waits beyond handing the task on.
  void pressed(const Dictation& dictation) {
    const auto press = presses_.fetch_add(1) + 1;
    post([dictation, press] { hotkey::press(dictation, press); });
  }
  void released(const Dictation& dictation) {
    const auto press = presses_.load();
    released_press_.store(press);
    post([dictation, press, this] {
      // The press it ends was dropped already: its release came before the microphone started.
      if (dropped_press_.load() == press) return;
      handle_released(dictation);
    });
  }

  // Whether the release of `press` (or of a later press) has come.
  bool released_since(std::uint64_t press) const { return released_press_.load() >= press; }
  void dropped(std::uint64_t press) { dropped_press_.store(press); }

 private:
  KeyLane() = default;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (const std::exception& error) {
        common::log::error(kTarget, "dictation shortcut failed: {}", error.what());
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool started_ = false;
  std::atomic<std::uint64_t> presses_{0};
  std::atomic<std::uint64_t> released_press_{0};
  std::atomic<std::uint64_t> dropped_press_{0};
};

// What sending an event needs; kept apart from the state so that a handler stored
// inside the state (the microphone's) does not keep the state alive.
struct Reporter {
  std::shared_ptr<common::events::EventSink> events;
  std::shared_ptr<platform::shell::Shell> shell;
};

Reporter reporter(const Dictation& dictation) { return {dictation.app.events, dictation.shell}; }

// Touches the shell directly, so it is reached through tray, which picks the thread. Error looks
// like Idle here: a failure shows in the event, not in the tray.
void apply_tray(platform::shell::Shell& shell, DictationPhase phase) {
  switch (phase) {
    case DictationPhase::Recording:
      shell.set_tray_icon(tray_images::recording(), true);
      shell.set_tray_tooltip("Tallowmere — Recording...");
      break;
    case DictationPhase::Transcribing:
      shell.set_tray_icon(tray_images::transcribing(), true);
      shell.set_tray_tooltip("Tallowmere — Transcribing...");
      break;
    case DictationPhase::Idle:
    case DictationPhase::Error:
      shell.set_tray_icon(tray_images::idle(), true);
      shell.set_tray_tooltip(IDLE_TRAY_TOOLTIP);
      break;
  }
}

void tray(const std::shared_ptr<platform::shell::Shell>& shell, DictationPhase phase) {
  if (!shell) return;
  // The job holds its own shared pointer, so the shell is still alive when a posted job runs after
  // the caller has returned.
  platform::shell::run_or_post(*shell, [shell, phase] { apply_tray(*shell, phase); });
}

void send(const Reporter& to, DictationEvent event) {
  common::json::Json payload;
  to_json(payload, event);
  // Sink and shell are each optional; without one the other is still served.
  if (to.events) to.events->emit(kEventName, payload);
  tray(to.shell, event.phase);
}

void send_error(const Reporter& to, std::string message) {
  send(to, DictationEvent{DictationPhase::Error, std::nullopt, std::move(message), std::nullopt});
}

// Turns logical units into the monitor's pixels: 72 at a scale of 1.5 gives 108. A scale of zero
// or less counts as 1, so 72 stays 72.
std::int64_t scaled(int logical, const Monitor& monitor) {
  double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  return std::llround(logical * scale);
}

// Whisper under the transcriber lock, held for the whole run.
std::expected<DictationTranscript, std::string> transcribe_with_whisper(const Dictation& dictation,
                                                                        const audio::contract::AudioInput& audio,
                                                                        const settings::AppSettings& settings,
                                                                        const std::vector<std::string>& bias,
                                                                        std::string_view without_model) {
  // Bias terms are set on the shared transcriber, so the lock must cover both that and the run;
  // otherwise another dictation could swap the terms in between.
  auto transcriber = dictation.app.state->transcriber.lock();
  // The caller supplies the text for a missing model, which tells a plain Whisper setup from a
  // failed fallback.
  if (!transcriber->has_value()) return std::unexpected(std::string(without_model));
  (*transcriber)->set_bias_terms(bias);
  auto result = Pipeline::transcribe_dictation(**transcriber, audio, settings.language, settings.vocabulary);
  if (!result) return std::unexpected(result.error().to_string());
  return std::move(*result);
}

// Whisper runs alone unless the settings name a speech program engine. In that case the speech
// program goes first, and Whisper takes the same audio and bias terms if it yields no transcript.
std::expected<DictationTranscript, std::string> transcribe(const Dictation& dictation,
                                                           const audio::contract::AudioInput& audio,
                                                           const settings::AppSettings& settings) {
  const auto bias = pipeline::vocabulary::bias_terms(settings.vocabulary);
  if (!settings::is_speech_program_engine(settings.engine)) {
    return transcribe_with_whisper(dictation, audio, settings, bias, kNoModel);
  }

  // Preset so that the warning below has a reason even when there is no factory or it returns no
  // engine.
  std::string failure(common::companion::kSpeechProgram.not_found);
  if (auto engine = dictation.speech_engine ? dictation.speech_engine() : nullptr) {
    engine->set_bias_terms(bias);
    const auto candidates = settings.language_candidates();
    auto routed = Pipeline::transcribe_dictation_routed(*engine, audio, candidates, settings.vocabulary);
    if (routed) return std::move(*routed);
    failure = routed.error().to_string();
  }
  // Every failure of the speech program falls back to Whisper, whatever its kind.
  common::log::warn(kTarget, "Apple SpeechAnalyzer failed, falling back to Whisper: {}", failure);
  return transcribe_with_whisper(dictation, audio, settings, bias, kFallbackWithoutModel);
}

// The empty text for Failed is not logged, since the one caller asks only after a successful
// delivery.
std::string_view output_log_line(OutputStatus status) {
  switch (status) {
    case OutputStatus::Pasted: return "text pasted into focused app";
    case OutputStatus::CopiedToClipboard: return "text copied to clipboard";
    case OutputStatus::Failed: break;
  }
  return {};
}

// The setting is read under its lock; the player starts after it is released.
void play_sound_if_enabled(const Dictation& dictation, std::string_view name) {
  bool enabled = false;
  {
    auto settings = dictation.app.state->settings.lock();
    enabled = settings->sound_enabled;
  }
  if (enabled) play_system_sound(dictation, name);
}

// The body must own all it uses, because nothing joins the thread; both callers capture their
// Dictation by value. std::thread throws std::system_error when no thread can be made, and the
// callers catch it.
template <class F>
void start_detached(F&& body) {
  std::thread(std::forward<F>(body)).detach();
}

}  // namespace

std::string_view to_string(DictationPhase phase) {
  switch (phase) {
    case DictationPhase::Idle: return "idle";
    case DictationPhase::Recording: return "recording";
    case DictationPhase::Transcribing: return "transcribing";
    case DictationPhase::Error: return "error";
  }
  // Reached only by a value outside the enumerators.
  return "idle";
}

std::string_view to_string(OutputStatus status) {
  switch (status) {
    case OutputStatus::Pasted: return "pasted";
    case OutputStatus::CopiedToClipboard: return "copiedToClipboard";
    case OutputStatus::Failed: return "failed";
  }
  return "failed";
}

// Absent fields are left out rather than written as null: an error event with the message "no
// input" becomes {"phase":"error","error":"no input"}.
void to_json(common::json::Json& json, const DictationEvent& event) {
  json = common::json::Json::object();
  json["phase"] = to_string(event.phase);
  if (event.text) json["text"] = *event.text;
  if (event.error) json["error"] = *event.error;
  if (event.output_status) json["outputStatus"] = to_string(*event.output_status);
}

SpeechEngineFactory speech_program_engine() {
  // Each call builds a new engine, so bias terms set for one dictation do not reach another.
  return [] { return std::make_unique<transcribe::apple::AppleSpeechEngine>(); };
}

std::expected<void, std::string> register_with_shortcut(const Dictation& dictation, std::string_view shortcut) {
  if (!dictation.shortcuts) return std::unexpected(std::string("failed to register shortcut: no global shortcuts"));
  // The facility keeps the handler; without its own pointer to the facility the
  // handler does not keep it alive.
  Dictation handler_copy = dictation;
  handler_copy.shortcuts.reset();
  auto registered = dictation.shortcuts->register_shortcut(
      shortcut, [handler_copy](platform::shortcut::KeyState state) {
        if (state == platform::shortcut::KeyState::Pressed) {
          KeyLane::instance().pressed(handler_copy);
        } else {
          KeyLane::instance().released(handler_copy);
        }
      });
  if (!registered) return std::unexpected("failed to register shortcut: " + registered.error());
  return {};
}

std::expected<void, std::string> change_shortcut(const Dictation& dictation, std::string_view old_shortcut,
                                                 std::string_view new_shortcut) {
  // The new shortcut is taken first, so that a refusal returns with the old one still registered.
  if (auto registered = register_with_shortcut(dictation, new_shortcut); !registered) return registered;
  // Compared as parsed shortcuts, not as bytes: "alt+d" and "Alt+D" are one grab,
  // and releasing the old spelling would release the new one too.
  auto old_parsed = platform::shortcut::parse_accelerator(old_shortcut);
  auto new_parsed = platform::shortcut::parse_accelerator(new_shortcut);
  // When either text cannot be parsed, equality is unknown and the old shortcut is released.
  if (old_parsed && new_parsed && *old_parsed == *new_parsed) return {};
  // A failed release is only logged: the new shortcut already works, so the change counts as done.
  if (auto released = dictation.shortcuts->unregister(old_shortcut); !released) {
    common::log::warn(kTarget, "failed to unregister old shortcut {}: {}", old_shortcut, released.error());
  }
  return {};
}

// A saved position wins if the whole overlay fits on one of the monitors there now. Otherwise, as
// when its monitor was unplugged, the overlay goes near the bottom centre of the current monitor;
// with no current monitor there is no answer.
std::optional<PhysicalPosition> overlay_placement(const std::optional<settings::OverlayPosition>& saved,
                                                  const std::vector<Monitor>& monitors,
                                                  const std::optional<Monitor>& current) {
  if (saved) {
    // Held in 64 bits so that adding the overlay's size below cannot overflow.
    const std::int64_t x = platform::shell::to_i32_saturating(saved->x);
    const std::int64_t y = platform::shell::to_i32_saturating(saved->y);
    // On a monitor 1080 px high at y 0, the overlay's bottom may reach 1008 at scale 1, but only
    // 936 at scale 2, where the 72 becomes 144.
    for (const auto& monitor : monitors) {
      // The monitor's full frame, 72 px kept free above its bottom edge.
      if (x >= monitor.x && y >= monitor.y && x + scaled(kOverlayWidth, monitor) <= monitor.x + std::int64_t{monitor.width} &&
          y + scaled(kOverlayHeight, monitor) <= monitor.y + std::int64_t{monitor.height} - scaled(72, monitor)) {
        return PhysicalPosition{static_cast<double>(x), static_cast<double>(y)};
      }
    }
  }
  if (!current) return std::nullopt;
  const auto& monitor = *current;
  // Signed 32-bit arithmetic truncating toward zero, as for a monitor narrower than the overlay.
  const auto free_width = static_cast<std::int32_t>(static_cast<std::int64_t>(monitor.width) - scaled(kOverlayWidth, monitor));
  // With the overlay 5 px wider than the monitor, -5 / 2 gives -2, so it starts 2 px left of the
  // monitor's edge.
  const std::int32_t x = monitor.x + free_width / 2;
  // The 120 is measured up to the overlay's top edge: on a monitor 1080 px high at y 0 that is 960
  // at scale 1 and 900 at scale 1.5.
  const auto y = static_cast<std::int32_t>(monitor.y + static_cast<std::int64_t>(monitor.height) - scaled(120, monitor));
  return PhysicalPosition{static_cast<double>(x), static_cast<double>(y)};
}

namespace {

// The overlay placed and shown on the window thread, from what the settings said.
void show_overlay(const std::shared_ptr<platform::shell::Shell>& shell,
                  std::optional<settings::OverlayPosition> saved) {
  platform::shell::run_or_post(*shell, [shell, saved] {
    if (!shell->has_window(kOverlayWindow)) return;
    auto place = overlay_placement(saved, shell->monitors(), shell->window_monitor(kOverlayWindow));
    if (place) (void)shell->set_window_position(kOverlayWindow, *place);
    // A plain show: the overlay never takes the focus from the application in front.
    (void)shell->show_window(kOverlayWindow);
  });
}

void press(const Dictation& dictation, std::optional<std::uint64_t> lane_press) {
  auto& state = *dictation.app.state;
  const auto to = reporter(dictation);
  {
    // A press while the dictation microphone runs (an auto-repeat, a lost release)
    // would start a running capture again and orphan its drain thread: ignored.
    auto microphone = state.mic_capture.lock();
    if (microphone->is_running()) return;
  }
  OVERLAY_HIDE_TOKEN.fetch_add(1);
  bool capturing = false;
  {
    auto recording = state.capture_recording.lock();
    capturing = recording->has_value();
  }
  if (capturing) {
    send_error(to, std::string(kCaptureRunning));
    return;
  }

  auto microphone = state.mic_capture.lock();  // held to the end; settings nest inside it
  {
    auto settings = state.settings.lock();
    microphone->preferred_device = settings->mic_device;
  }
  microphone->set_error_handler([to](const std::string& message) { send_error(to, message); });
  if (auto started = microphone->start(); !started) {
    const auto message = started.error().to_string();
    send_error(to, message);
    common::log::error(kTarget, "failed to start capture: {}", message);
    return;
  }
  if (lane_press && KeyLane::instance().released_since(*lane_press)) {
    // Let go while the microphone was still starting: the dictation ends here, and
    // the release waiting behind this press has nothing left to stop.
    (void)microphone->stop();
    KeyLane::instance().dropped(*lane_press);
    send_error(to, std::string(kReleasedBeforeStart));
    common::log::info(kTarget, "shortcut released before the microphone started");
    return;
  }
  play_sound_if_enabled(dictation, "Tink");
  if (dictation.shell) {
    bool show = false;
    std::optional<settings::OverlayPosition> saved;
    {
      auto settings = state.settings.lock();
      show = settings->show_recording_overlay;
      saved = settings->overlay_position;
    }
    if (show) show_overlay(dictation.shell, saved);
  }
  send(to, DictationEvent{DictationPhase::Recording, std::nullopt, std::nullopt, std::nullopt});
  common::log::info(kTarget, "recording started");
}

}  // namespace

void handle_pressed(const Dictation& dictation) { press(dictation, std::nullopt); }

void handle_released(const Dictation& dictation) {
  auto& state = *dictation.app.state;
  const auto to = reporter(dictation);
  {
    auto recording = state.capture_recording.lock();
    // The press was refused for the same reason, so the microphone has nothing to stop and no
    // further message is needed.
    if (recording->has_value()) return;
  }
  // Declared outside the block so that the microphone lock ends with the stop; a new press can
  // then record while this dictation is still being transcribed.
  std::expected<std::vector<float>, audio::capture::CaptureError> stopped;
  {
    auto microphone = state.mic_capture.lock();
    stopped = microphone->stop();  // joins the drain thread
  }
  if (!stopped) {
    const auto message = stopped.error().to_string();
    send_error(to, message);
    common::log::error(kTarget, "capture stop failed: {}", message);
    return;
  }
  // Played after the stop, so the sound cannot land in the recorded samples.
  play_sound_if_enabled(dictation, "Pop");
  send(to, DictationEvent{DictationPhase::Transcribing, std::nullopt, std::nullopt, std::nullopt});
  common::log::info(kTarget, "transcribing {} samples", stopped->size());
  try {
    // The samples are moved, not copied, into the thread; `mutable` lets the body move them on.
    // The Dictation is copied because the caller's may be gone by then.
    start_detached([dictation, samples = std::move(*stopped)]() mutable { run_transcription(dictation, std::move(samples)); });
  } catch (const std::system_error& error) {
    common::log::error(kTarget, "transcription failed: {}", error.what());
    // run_transcription, which would otherwise see to the overlay, will not run, so it is hidden
    // here.
    hide_overlay(dictation);
    send_error(to, fmt::format("transcription failed: {}", error.what()));
  }
}

// Works through checking, transcribing, saving and delivering. A failure up to the save hides the
// overlay and sends Error; a failed delivery still ends in Idle.
void run_transcription(const Dictation& dictation, std::vector<float> samples) {
  const auto to = reporter(dictation);
  auto audio = audio::contract::AudioInput::from_16khz_mono(std::move(samples));
  if (!audio) {
    const auto message = audio.error().to_string();
    common::log::error(kTarget, "invalid audio input: {}", message);
    hide_overlay(dictation);
    send_error(to, message);
    return;
  }
  settings::AppSettings settings;
  {
    auto live = dictation.app.state->settings.lock();
    // A copy, so the lock is not held through a long transcription and the engine, language,
    // vocabulary and paste choice all date from one moment.
    settings = *live;
  }

  std::expected<pipeline::orchestrator::SavedDictation, std::string> saved =
      [&]() -> std::expected<pipeline::orchestrator::SavedDictation, std::string> {
    // An exception leaving a detached thread would end the whole program, so it becomes an
    // ordinary error here.
    try {
      auto transcript = transcribe(dictation, *audio, settings);
      if (!transcript) return std::unexpected(transcript.error());
      // Locked only after the transcription, so the history stays free meanwhile. Saving comes
      // before delivery, so the text is kept even if pasting fails.
      auto store = dictation.app.state->history.lock();
      auto stored = Pipeline::save_dictation(*store, *transcript);
      if (!stored) return std::unexpected(stored.error().to_string());
      return std::move(*stored);
    } catch (const std::exception& error) {
      return std::unexpected(std::string(error.what()));
    }
  }();
  if (!saved) {
    common::log::error(kTarget, "transcription failed: {}", saved.error());
    hide_overlay(dictation);
    send_error(to, saved.error());
    return;
  }
  common::log::info(kTarget, "transcription complete: {} (session {})", saved->text, saved->session.id);

  // Stays Failed when delivery fails; the event still carries the text, so it can be shown.
  OutputStatus status = OutputStatus::Failed;
  auto delivered = inject::deliver_text(dictation.delivery, saved->text, settings.auto_paste);
  if (delivered) {
    status = *delivered == inject::DeliveryOutcome::Pasted ? OutputStatus::Pasted : OutputStatus::CopiedToClipboard;
    common::log::info(kTarget, "{}", output_log_line(status));
  } else {
    common::log::error(kTarget, "failed to deliver text: {}", delivered.error().to_string());
  }
  send(to, DictationEvent{DictationPhase::Idle, saved->text, std::nullopt, status});

  // fetch_add returns the old value, hence the + 1: a counter at 7 becomes 8 and the token is 8. A
  // press during the delay makes it 9, and this hide is dropped.
  const auto token = OVERLAY_HIDE_TOKEN.fetch_add(1) + 1;
  try {
    start_detached([dictation, token] { hide_overlay_after_completion(dictation, token); });
  } catch (const std::system_error&) {
    hide_overlay(dictation);  // no thread for the delay: hide now rather than never
  }
}

void hide_overlay_after_completion(const Dictation& dictation, std::uint64_t token) {
  std::this_thread::sleep_for(kHideDelay);
  // Compared after the sleep, so of several waiting threads only the one with the latest token
  // hides the overlay.
  if (OVERLAY_HIDE_TOKEN.load() == token) hide_overlay(dictation);
}

void hide_overlay(const Dictation& dictation) {
  if (!dictation.shell) return;
  auto& shell = *dictation.shell;
  // Asked on the main thread with no state lock held.
  auto position = platform::shell::call(shell, [&shell]() -> std::optional<std::expected<PhysicalPosition, std::string>> {
    if (!shell.has_window(kOverlayWindow)) return std::nullopt;
    return shell.window_position(kOverlayWindow);
  });
  if (!position) return;
  if (*position) {
    const settings::OverlayPosition now{(*position)->x, (*position)->y};
    auto settings = dictation.app.state->settings.lock();
    if (!settings->overlay_position || *settings->overlay_position != now) {
      settings->overlay_position = now;
      // Under the lock, so saves keep their order; a hand edit the save kept comes back
      // with it and is brought into force.
      (void)state::save_settings(*dictation.app.state, settings);
    }
  }
  platform::shell::call(shell, [&shell] { (void)shell.hide_window(kOverlayWindow); });
}

void update_tray_icon(const Dictation& dictation, DictationPhase phase) { tray(dictation.shell, phase); }

void play_system_sound(const Dictation& dictation, std::string_view name) {
  if (dictation.sounds) dictation.sounds->play(name);
}

}  // namespace hotkey
