// The file and capture transcription jobs, their engine hooks and the model loader.
#include "jobs/job_runner.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/log.hpp"
#include "jobs/summary_job.hpp"
#include "pipeline/language_routing.hpp"
#include "pipeline/merge.hpp"
#include "pipeline/vocabulary.hpp"

namespace jobs {
namespace {

using audio::contract::AudioInput;
using audio::contract::AudioSource;
using records::TranscribeError;
using records::TranscriptionRequest;
using records::TranscriptionResult;

// Carries transcription jobs from first progress event to terminal event, for one audio input or
// for a capture of up to two tracks. The run functions build a JobReporter and hand the job's body
// to guarded, which turns an escaping exception into a failure. The body transcribes with Whisper
// under the transcriber lock or with the speech program without it, corrects the result with the
// vocabulary, saves it under the history lock and reports completion. Cancelling is cooperative:
// the flag is read between steps and by the engines' abort hooks.
constexpr const char* kLogTarget = "tallowmere_lib";
constexpr const char* kModelNotDownloaded = "Model not downloaded";

// Whatever happens inside a Whisper run, the transcriber is left without the job's
// hooks: they hold the job's event sink and cancel flag.
class HooksInstalled {
 public:
  HooksInstalled(transcribe::engine::Transcriber& transcriber, transcribe::engine::TranscriptionHooks hooks)
      : transcriber_(transcriber) {
    transcriber_.set_hooks(std::move(hooks));
  }
  ~HooksInstalled() { transcriber_.set_hooks({}); }
  // A copy would clear the hooks on its own destruction, while the original run still needed them.
  HooksInstalled(const HooksInstalled&) = delete;
  HooksInstalled& operator=(const HooksInstalled&) = delete;

 private:
  transcribe::engine::Transcriber& transcriber_;
};

// One job's reporting: progress, and the one terminal event (which also frees the slot).
class JobReporter {
 public:
  JobReporter(const state::AppHandle& app, std::string job_id, CancelFlag cancel)
      : app_(app), job_id_(std::move(job_id)), cancel_(std::move(cancel)) {}

  bool cancel_requested() const { return cancel_->load(); }
  const state::AppHandle& app() const { return app_; }
  const std::string& job_id() const { return job_id_; }
  const CancelFlag& cancel() const { return cancel_; }
  bool finished() const { return finished_; }

  void progress(float ratio, const char* label) { emit_job_event(app_, JobProgress{job_id_, ratio, label}); }
  void cancelled(const char* reason) {
    finished_ = true;
    finish_cancelled_job(app_, job_id_, std::string(reason));
  }
  void failed(std::string message) {
    finished_ = true;
    finish_failed_job(app_, job_id_, std::move(message));
  }
  void completed(const std::string& session_id) {
    finished_ = true;
    emit_job_event(app_, JobCompleted{job_id_, session_id});
    clear_active_job(*app_.state, job_id_);
  }

 private:
  state::AppHandle app_;
  std::string job_id_;
  // Read without a null check, so a job must be given a real flag.
  CancelFlag cancel_;
  // Set before the terminal event goes out, so that if emitting or freeing the slot throws,
  // guarded only logs and sends no second terminal event. The three terminal methods do not test
  // it themselves; a job body therefore has to return right after calling one.
  bool finished_ = false;
};

// Exceptions never leave a job's thread: one that escapes a step becomes the job's
// failure (unless the job had already ended, when it is only logged).
template <class Body>
void guarded(JobReporter& reporter, Body&& body) {
  std::string message;
  try {
    body();
    return;
  } catch (const std::exception& error) {
    message = fmt::format("transcription job failed: {}", error.what());
  } catch (...) {
    message = "transcription job failed";
  }
  common::log::error(kLogTarget, "{}: {}", reporter.job_id(), message);
  // Unwinding has released the locks the body held by now. Without this report a job that threw
  // would keep the active-job slot.
  if (!reporter.finished()) reporter.failed(std::move(message));
}

// The lock lasts only until the copy is made, so a long transcription works on its own snapshot
// and never blocks changes to the settings.
settings::AppSettings copy_settings(state::AppState& state) { return *state.settings.lock(); }

std::vector<settings::VocabularyEntry> current_vocabulary(state::AppState& state) {
  return state.settings.lock()->vocabulary;
}

// The Whisper part of the file job; holds the transcriber lock for the whole run.
// nullopt: the job has already been finished (no model).
std::optional<std::expected<TranscriptionResult, TranscribeError>> transcribe_file_with_whisper(
    JobReporter& reporter, const settings::AppSettings& settings, std::vector<std::string> bias_terms,
    TranscriptionRequest request) {
  auto transcriber = reporter.app().state->transcriber.lock();
  if (!*transcriber) {
    // Reported under the transcriber lock; clearing the job takes active_job inside
    // it (order: transcriber, then active_job).
    reporter.failed(kModelNotDownloaded);
    return std::nullopt;
  }
  (*transcriber)->set_bias_terms(std::move(bias_terms));
  // Declared after the lock and so destroyed before it: the hooks are cleared while the
  // transcriber is still locked. In the other order, the clearing could wipe the hooks of the next
  // run.
  HooksInstalled hooks(**transcriber, whisper_job_hooks(reporter.app(), reporter.job_id(), reporter.cancel(),
                                                        "Transcribing audio", 0.1f, 0.85f));
  // Only a File request loses its language to automatic detection; a request with another source
  // keeps the one it came with.
  if (request.source == AudioSource::File && settings.auto_language_detection) request.language.reset();
  return (*transcriber)->transcribe(std::move(request));
}

// Each normal return follows exactly one terminal report, which is why the early exits return
// straight from the reporter call.
void file_job(JobReporter& reporter, TranscriptionRequest request, records::SessionMode mode,
              std::optional<std::string> source_path) {
  auto& state = *reporter.app().state;
  reporter.progress(0.05f, "Preparing audio");
  if (reporter.cancel_requested()) return reporter.cancelled("Cancelled before transcription");
  reporter.progress(0.1f, "Transcribing audio");

  std::optional<std::expected<TranscriptionResult, TranscribeError>> outcome;
  // Copied now because the Whisper branch moves the whole request away, while saving still needs
  // the duration.
  const auto duration_ms = request.audio.duration_ms;
  {
    settings::AppSettings settings = copy_settings(state);
    auto bias_terms = pipeline::vocabulary::bias_terms(settings.vocabulary);
    if (!settings::is_speech_program_engine(settings.engine)) {
      outcome = transcribe_file_with_whisper(reporter, settings, std::move(bias_terms), std::move(request));
      // The empty outer optional means the failure has already been reported, so nothing more may
      // be sent for this job.
      if (!outcome) return;
    } else {
      // The speech program runs without a lock; the request's own language is not
      // used here, routing picks among the configured candidates.
      transcribe::apple::AppleSpeechEngine engine;
      engine.bias_terms = std::move(bias_terms);
      engine.hooks = apple_job_hooks(reporter.app(), reporter.job_id(), "Transcribing audio", 0.1f, 0.95f);
      engine.observers_muted = false;
      // A cancel ends the program itself: a stopped or hung one never ends on its own.
      engine.abort = [cancel = reporter.cancel()] { return cancel->load(); };
      auto candidates = settings.language_candidates();
      AudioInput audio{std::move(request.audio.samples), duration_ms};
      // Both calls choose among the same candidates; the source decides which routing is used.
      // Moving the samples out above left request.source intact, so it can still be read here.
      outcome = request.source == AudioSource::File
                    ? pipeline::language_routing::transcribe_with_prefix_routing(engine, std::move(audio), candidates,
                                                                       request.source)
                    : pipeline::language_routing::transcribe_with_language_routing(engine, std::move(audio), candidates,
                                                                         request.source);
    }
  }
  // The outer optional is set by now, so this tests the engine's own result. An aborted run can
  // come back as an error, and the flag is what tells a cancel from a real failure.
  if (!*outcome) {
    if (reporter.cancel_requested()) return reporter.cancelled("Cancelled");
    return reporter.failed(outcome->error().to_string());
  }
  TranscriptionResult result = std::move(**outcome);
  // The vocabulary as it is now, not as it was when the run started.
  pipeline::vocabulary::apply_vocabulary(result, current_vocabulary(state));
  // The last look at the flag: a cancel arriving later no longer stops the job, and the transcript
  // is saved and reported as completed.
  if (reporter.cancel_requested()) return reporter.cancelled("Cancelled after transcription");

  reporter.progress(0.9f, "Saving transcript");
  std::string session_id;
  {
    auto history = state.history.lock();
    auto session = history->save_transcription_result(result, mode, duration_ms, std::move(source_path));
    // Reported under the history lock (order: history, then active_job).
    if (!session) return reporter.failed(std::move(session.error()));
    // Carried out of the block so that completion is reported and the summary started after the
    // history lock is released.
    session_id = std::move(session->id);
  }
  reporter.completed(session_id);
  // Comes after completed has freed the active-job slot. Dictation sessions get no summary from
  // here.
  if (mode != records::SessionMode::Dictation) spawn_session_summary(reporter.app(), session_id);
}

// The outcome decides what becomes of the recovery folder: cancelled and completed jobs remove it,
// failed ones release it. The claim is taken by reference because the caller has to release it
// when an exception leaves this function.
void capture_job(JobReporter& reporter, std::optional<AudioInput> mic, std::optional<AudioInput> system,
                 std::uint64_t elapsed_ms, recovery::Claim& recovery_dir) {
  auto& state = *reporter.app().state;
  // A cancelled capture was discarded by the user: its recording goes too.
  auto cancelled = [&](const char* reason) {
    (void)recovery_dir.remove();
    reporter.cancelled(reason);
  };
  // A failed capture is let go of before the page hears of the failure, so that the
  // listing it may ask for next offers the recording.
  auto failed = [&](std::string message) {
    recovery_dir.release();
    reporter.failed(std::move(message));
  };
  reporter.progress(0.05f, "Preparing capture audio");
  if (reporter.cancel_requested()) return cancelled("Cancelled before transcription");
  std::optional<std::string> language = state.settings.lock()->language;

  // The longest known length wins: 60000 ms elapsed with a microphone track of 59800 and a system
  // track of 60250 gives 60250. An absent track, or one without a duration, does not count. This
  // has to happen before the loop below, which moves the tracks away.
  std::uint64_t duration_ms = elapsed_ms;
  for (const auto* track : {&mic, &system}) {
    if (*track && (*track)->duration_ms) duration_ms = std::max(duration_ms, *(*track)->duration_ms);
  }

  // One entry per track, with the window of the job's progress it fills. The windows follow each
  // other without overlapping, 0.25 to 0.55 and then 0.6 to 0.85, which leaves 0.9 for saving.
  struct Step {
    std::optional<AudioInput>& audio;
    AudioSource source;
    const char* label;
    float lo, hi;
    const char* cancelled_after;
  };
  Step steps[] = {
      {mic, AudioSource::Mic, "Transcribing microphone", 0.25f, 0.55f, "Cancelled after microphone transcription"},
      {system, AudioSource::System, "Transcribing system audio", 0.6f, 0.85f, "Cancelled after system transcription"},
  };
  // Indexed like steps: 0 is the microphone, 1 the system audio. The merge call relies on that
  // order.
  std::optional<TranscriptionResult> results[2];
  for (std::size_t i = 0; i < 2; ++i) {
    auto& step = steps[i];
    if (step.audio) {
      reporter.progress(step.lo, step.label);
      auto hooks = whisper_job_hooks(reporter.app(), reporter.job_id(), reporter.cancel(), step.label, step.lo,
                                     step.hi);
      auto result = transcribe_capture_source(state, std::move(*step.audio), language, step.source, std::move(hooks));
      // Moving from the track leaves the optional engaged. The reset goes through the reference to
      // the function's own parameter and drops the track before the next one is transcribed.
      step.audio.reset();
      if (!result) {
        if (reporter.cancel_requested()) return cancelled("Cancelled");
        return failed(std::move(result.error()));
      }
      results[i] = std::move(*result);
    }
    // Tested after an absent track too, and after a successful run, whose result is then thrown
    // away.
    if (reporter.cancel_requested()) return cancelled(step.cancelled_after);
  }

  TranscriptionResult merged;
  if (results[0] && results[1]) {
    merged = pipeline::merge::merge_capture_results(std::move(*results[0]), std::move(*results[1]));
  } else if (results[0] || results[1]) {
    // A single track needs no merging; its labelled result is used as it stands.
    merged = std::move(results[0] ? *results[0] : *results[1]);
  } else {
    // Reached only when both tracks were absent, since a track that failed has already ended the
    // job.
    return failed("capture produced no audio");
  }

  reporter.progress(0.9f, "Saving capture transcript");
  std::string session_id;
  {
    auto history = state.history.lock();
    auto session =
        history->save_transcription_result(merged, records::SessionMode::Capture, duration_ms, std::nullopt);
    // Reported under the history lock (order: history, then active_job). The recovery
    // folder stays, let go, so the recording can be recovered.
    if (!session) return failed(std::move(session.error()));
    // From here the transcript is stored, so the recording is no longer needed. Removing the
    // folder any earlier would lose the audio if saving failed.
    session_id = std::move(session->id);
  }
  (void)recovery_dir.remove();
  reporter.completed(session_id);
  spawn_session_summary(reporter.app(), session_id);
}

}  // namespace

transcribe::engine::TranscriptionHooks whisper_job_hooks(const state::AppHandle& app, const std::string& job_id,
                                                         CancelFlag cancel, std::string label, float lo, float hi) {
  // Only the event sink is kept, not the state: the hooks live inside the transcriber,
  // which the state owns.
  auto events = app.events;
  transcribe::engine::TranscriptionHooks hooks;
  hooks.abort = [cancel = std::move(cancel)] { return cancel->load(); };
  // Maps the engine's own fraction onto the window of this step: with lo 0.1 and hi 0.85, an x of
  // 0.5 gives 0.1 + 0.5 * 0.75 = 0.475. Nothing is clamped, so an x outside 0 to 1 lands outside
  // the window.
  hooks.progress = [events, job_id, label = std::move(label), lo, hi](float x) {
    emit_job_event(*events, JobProgress{job_id, lo + x * (hi - lo), label});
  };
  hooks.segment = [events, job_id](const std::string& text) { emit_job_event(*events, JobSegment{job_id, text}); };
  return hooks;
}

transcribe::apple::AppleStreamHooks apple_job_hooks(const state::AppHandle& app, const std::string& job_id,
                                                    std::string label, float lo, float hi) {
  // Holds just the sink, as whisper_job_hooks does. No abort is set here; the caller gives it to
  // the engine itself, as file_job does.
  auto events = app.events;
  transcribe::apple::AppleStreamHooks hooks;
  hooks.progress = std::make_shared<std::function<void(float)>>(
      [events, job_id, label = std::move(label), lo, hi](float x) {
        emit_job_event(*events, JobProgress{job_id, lo + x * (hi - lo), label});
      });
  hooks.partial = std::make_shared<std::function<void(const std::string&)>>(
      [events, job_id](const std::string& text) { emit_job_event(*events, JobSegment{job_id, text}); });
  return hooks;
}

std::expected<TranscriptionResult, std::string> transcribe_capture_source(state::AppState& state, AudioInput audio,
                                                                          std::optional<std::string> language,
                                                                          AudioSource source,
                                                                          transcribe::engine::TranscriptionHooks hooks) {
  // Read afresh for each track, so a change of engine between the microphone and the system run
  // applies to the second one.
  settings::AppSettings settings = copy_settings(state);
  auto bias_terms = pipeline::vocabulary::bias_terms(settings.vocabulary);
  std::expected<TranscriptionResult, std::string> labelled;
  if (settings::is_speech_program_engine(settings.engine)) {
    // No progress hooks here: a capture's speech-program runs report no progress of
    // their own. The cancel flag still ends a run.
    transcribe::apple::AppleSpeechEngine engine;
    engine.bias_terms = std::move(bias_terms);
    engine.observers_muted = false;
    engine.abort = std::move(hooks.abort);
    auto result = pipeline::language_routing::transcribe_with_prefix_routing(engine, std::move(audio),
                                                                   settings.language_candidates(), source);
    if (!result) return std::unexpected(result.error().to_string());
    labelled = pipeline::merge::label_capture_result(std::move(*result), source);
  } else {
    // Unlike in file_job, the source plays no part: detection drops the language for microphone
    // and system tracks alike.
    if (settings.auto_language_detection) language.reset();
    auto transcriber = state.transcriber.lock();
    if (!*transcriber) return std::unexpected(std::string(kModelNotDownloaded));
    (*transcriber)->set_bias_terms(std::move(bias_terms));
    // Must stay below the lock, so that the hooks are gone before another run can take the
    // transcriber.
    HooksInstalled installed(**transcriber, std::move(hooks));
    auto result = (*transcriber)->transcribe(TranscriptionRequest{std::move(audio), std::move(language), source});
    if (!result) return std::unexpected(result.error().to_string());
    labelled = pipeline::merge::label_capture_result(std::move(*result), source);
  }
  // The transcriber lock ended with its branch, so this runs without it. The entries are read
  // again and may be newer than the ones the bias terms came from.
  pipeline::vocabulary::apply_vocabulary(*labelled, current_vocabulary(state));
  return labelled;
}

void run_transcription_job(const state::AppHandle& app, std::string job_id, CancelFlag cancel,
                           TranscriptionRequest request, records::SessionMode mode,
                           std::optional<std::string> source_path) {
  JobReporter reporter(app, std::move(job_id), std::move(cancel));
  // Runs the whole job on the calling thread. Capturing by reference works because guarded calls
  // the body before it returns.
  guarded(reporter, [&] { file_job(reporter, std::move(request), mode, std::move(source_path)); });
}

void run_capture_transcription_job(const state::AppHandle& app, std::string job_id, CancelFlag cancel,
                                   std::optional<AudioInput> mic, std::optional<AudioInput> system,
                                   std::uint64_t elapsed_ms, recovery::Claim recovery_dir) {
  JobReporter reporter(app, std::move(job_id), std::move(cancel));
  guarded(reporter, [&] {
    try {
      capture_job(reporter, std::move(mic), std::move(system), elapsed_ms, recovery_dir);
    } catch (...) {
      // An exception bypasses the failed helper in capture_job, so the claim is let go here.
      // Rethrowing afterwards keeps the same order: release first, then guarded reports the
      // failure.
      recovery_dir.release();
      throw;
    }
  });
}

// A missing model and one that fails to load both give nullopt; only the log tells them apart.
std::optional<transcribe::engine::Transcriber> load_transcriber(transcribe::download::WhisperModel model,
                                                                std::optional<std::string> language) {
  auto path = transcribe::download::model_path(model);
  std::error_code error;
  // The error_code overload does not throw, so a path that cannot be examined is handled like a
  // missing model.
  if (!std::filesystem::exists(path, error) || error) {
    common::log::info(kLogTarget, "whisper model not found at {}, download required", path.string());
    return std::nullopt;
  }
  auto transcriber = transcribe::engine::Transcriber::create(path, std::move(language));
  if (!transcriber) {
    common::log::error(kLogTarget, "failed to load whisper model: {}", transcriber.error().to_string());
    return std::nullopt;
  }
  common::log::info(kLogTarget, "whisper model loaded from {}", path.string());
  // The dereferenced expected is an lvalue, so without std::move this would ask for a copy of the
  // transcriber.
  return std::move(*transcriber);
}

}  // namespace jobs
