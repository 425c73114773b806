// The application's shared mutable state: seven slots, each behind a lock of its own,
// and the handle through which jobs and threads reach it and send events.
//
// Lock order wherever two are held at once:
//   mic_capture, capture_recording, live_subtitles or history, settings, transcriber, active_job.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture.hpp"
#include "common/events.hpp"
#include "history/history_store.hpp"
#include "settings/settings.hpp"
#include "state/active_job.hpp"
#include "state/capture_recording.hpp"
#include "state/slot.hpp"
#include "transcribe/engine.hpp"

namespace live_subtitles {
struct LiveSubtitleProcess;
}

namespace state {

// A model swap or language change asked for while a transcription held the
// transcriber: whoever lets go of the transcriber next applies it, so no change
// waits for a running transcription. Its lock is taken alone or inside the
// transcriber lock, never around another.
struct TranscriberChanges {
  std::mutex mutex;
  bool swap_pending = false;
  std::optional<transcribe::engine::Transcriber> replacement;
  std::string replacement_model;
  // Set: the language the transcriber is to use next.
  std::optional<std::optional<std::string>> language;
  // The name of the model the slot holds (or was meant to hold, when it failed to load).
  std::string model_in_use;
};

struct AppState {
  // Takes what start-up loaded; creates the idle dictation microphone. No I/O, cannot fail.
  AppState(std::optional<transcribe::engine::Transcriber> transcriber, history::HistoryStore history,
           settings::AppSettings settings);

  Slot<std::optional<TranscriptionJob>> active_job;
  // The type lives with the desktop program; the pointer's deleter is bound where it
  // is made, so the core can hold and drop it without knowing it. Empty: none running.
  Slot<std::shared_ptr<live_subtitles::LiveSubtitleProcess>> live_subtitles;
  // A Whisper run holds this lock for its whole run (minutes); empty without a model.
  Slot<std::optional<transcribe::engine::Transcriber>> transcriber;
  // Whether the transcriber slot holds a model, kept beside the slot so that status
  // queries never wait for the lock a Whisper run holds for minutes. Written only by
  // install_transcriber, under the slot's lock.
  std::atomic<bool> transcriber_loaded{false};
  TranscriberChanges transcriber_changes;
  Slot<history::HistoryStore> history;
  // Searches without the history lock, beside saves and listings; absent when the
  // store cannot serve them that way (then they run under the lock). Set here at
  // construction and never changed, so it is read without a lock.
  std::optional<history::SearchReader> search_reader;
  // The dictation microphone, idle until a dictation starts it.
  Slot<audio::capture::MicCapture> mic_capture;
  // Present while a capture records; its stop takes it out to build the capture job.
  Slot<std::optional<CaptureRecording>> capture_recording;
  // Readers copy what they need and release the lock at once.
  Slot<settings::AppSettings> settings;
  // Brings what the settings record holds into force (theme, shortcut, model...) after
  // a save took a hand edit of the file into it. Called under the settings lock, so it
  // only hands the work on. Set by start-up before any save; empty where nothing applies.
  std::function<void()> settings_edited;
};

// Saves the record `held` guards and keeps what was written (a hand edit of the file
// comes back with it); when it did, asks
// `settings_edited` to bring it into force. The settings lock stays held throughout,
// so saves keep their order.
std::expected<void, std::string> save_settings(AppState& state, Slot<settings::AppSettings>::Guard& held);

// Puts `transcriber` (or nothing) of `model_name` into the slot, dropping the one held
// there, and updates `transcriber_loaded`: at once when the slot is free, else when
// the running transcription lets go of it. Never waits.
void install_transcriber(AppState& state, std::optional<transcribe::engine::Transcriber> transcriber,
                         std::string model_name);
// The loaded transcriber's language from now on (or from the end of the running
// transcription). Never waits.
void set_transcriber_language(AppState& state, std::optional<std::string> language);

// What the slot holds now, read without the transcriber lock.
struct TranscriberInUse {
  bool loaded = false;
  // A swap waits for the running transcription to let go.
  bool swap_pending = false;
  std::string model;
};
TranscriberInUse transcriber_in_use(AppState& state);

// What the desktop shell hands to commands and threads: the one state and the way to
// the pages. Cheap to copy; threads keep their own copy so the state outlives them.
struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<common::events::EventSink> events;
};

}  // namespace state
