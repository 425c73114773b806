// The application's shared mutable state: seven slots, each behind a lock of its own,
// and the handle through which jobs and threads reach it and send events.
//
// Lock order wherever two are held at once:
//   mic_capture, capture_recording, live_subtitles or history, settings, transcriber, active_job.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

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
};

// Puts `transcriber` (or nothing) into the slot, dropping the one held there, and
// updates `transcriber_loaded`. Takes the transcriber lock: never call it on the main
// thread, which must not wait for a running transcription.
void install_transcriber(AppState& state, std::optional<transcribe::engine::Transcriber> transcriber);

// What the desktop shell hands to commands and threads: the one state and the way to
// the pages. Cheap to copy; threads keep their own copy so the state outlives them.
struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<common::events::EventSink> events;
};

}  // namespace state
