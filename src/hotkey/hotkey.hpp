// Push-to-talk dictation: holding the global shortcut records the dictation
// microphone; letting go transcribes the recording on a thread of its own, stores it
// as a dictation session and delivers the text into the focused application, with
// the overlay, the two sounds, the tray icon and one "dictation-state" event per step.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "inject/inject.hpp"
#include "platform/shell.hpp"
#include "platform/shortcut.hpp"
#include "platform/sound.hpp"
#include "state/app_state.hpp"
#include "records/transcription.hpp"

namespace hotkey {

enum class DictationPhase { Idle, Recording, Transcribing, Error };

// The tray's tooltip while no dictation runs: the constant shortcut, whatever the setting holds.
inline constexpr std::string_view IDLE_TRAY_TOOLTIP = "Tallowmere — Hold ⌥D to dictate";
enum class OutputStatus { Pasted, CopiedToClipboard, Failed };

// The payload of "dictation-state"; absent values are left out of the JSON form.
struct DictationEvent {
  DictationPhase phase = DictationPhase::Idle;
  std::optional<std::string> text;
  std::optional<std::string> error;
  std::optional<OutputStatus> output_status;
};

std::string_view to_string(DictationPhase phase);
std::string_view to_string(OutputStatus status);
void to_json(common::json::Json& json, const DictationEvent& event);

// Each press and each successful dictation moves it on; a delayed hide goes ahead
// only while it still holds the value its dictation left.
inline std::atomic<std::uint64_t> OVERLAY_HIDE_TOKEN{0};

// The speech-recognition engine of one dictation; by default the speech program.
using SpeechEngineFactory = std::function<std::unique_ptr<records::TranscribeEngine>()>;
SpeechEngineFactory speech_program_engine();

// Everything the controller reaches; cheap to copy, every thread keeps its own copy.
struct Dictation {
  state::AppHandle app;
  std::shared_ptr<platform::shell::Shell> shell;
  std::shared_ptr<platform::shortcut::GlobalShortcuts> shortcuts;
  std::shared_ptr<platform::sound::SoundPlayer> sounds;
  inject::Platform delivery;
  SpeechEngineFactory speech_engine = speech_program_engine();
};

inline constexpr std::string_view kEventName = "dictation-state";
inline constexpr std::string_view kOverlayWindow = "overlay";
// The overlay's configured size in logical pixels.
inline constexpr int kOverlayWidth = 240;
inline constexpr int kOverlayHeight = 48;

// Main thread. Grabs `shortcut` with a handler that hands each press and release on,
// in order, to a thread of the controller's own, which runs handle_pressed and
// handle_released: the window thread never waits for the microphone or a state lock.
// A release that comes before its press has started the microphone ends that
// dictation with the error "The shortcut was released before the microphone
// started." once the start is done (the microphone stopped again, no recording).
// Error: "failed to register shortcut: {}".
std::expected<void, std::string> register_with_shortcut(const Dictation& dictation, std::string_view shortcut);
// Main thread. Registers `new_shortcut` first (its failure leaves `old_shortcut`
// grabbed); then releases `old_shortcut` only when the two name different shortcuts,
// so a change of spelling ("alt+d" to "Alt+D") never leaves no grab.
std::expected<void, std::string> change_shortcut(const Dictation& dictation, std::string_view old_shortcut,
                                                 std::string_view new_shortcut);

// Run on the controller's thread by the shortcut's handler: they wait on the
// microphone and the state's locks, which the window thread never does. Every outcome
// is an event; the overlay is placed and shown on the window thread.
void handle_pressed(const Dictation& dictation);
void handle_released(const Dictation& dictation);
// The body of the transcription thread: 16 kHz mono samples of the recording.
void run_transcription(const Dictation& dictation, std::vector<float> samples);

// Any thread, no state lock held: remembers the overlay's position in the settings
// (saving the file when it moved) and hides it.
void hide_overlay(const Dictation& dictation);
// Sleeps 1.4 s and hides the overlay if the counter still holds `token`.
void hide_overlay_after_completion(const Dictation& dictation, std::uint64_t token);

// Any thread: the tray image and tooltip of `phase`.
void update_tray_icon(const Dictation& dictation, DictationPhase phase);
// Starts `name` ("Tink", "Pop") and does not wait for it.
void play_system_sound(const Dictation& dictation, std::string_view name);

// Where the overlay goes when a dictation starts (physical pixels), or nothing when
// it stays where it is. The configured size and margins are scaled by the monitor's
// scale factor.
std::optional<platform::shell::PhysicalPosition> overlay_placement(
    const std::optional<settings::OverlayPosition>& saved, const std::vector<platform::shell::Monitor>& monitors,
    const std::optional<platform::shell::Monitor>& current);

}  // namespace hotkey
