// What runs on a transcription job's thread: the file job, the capture job with its
// per-source step, the engine hooks that turn callbacks into job events, and the
// loader of the Whisper model.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "jobs/job.hpp"
#include "records/session.hpp"
#include "recovery/recovery_store.hpp"
#include "state/app_state.hpp"
#include "transcribe/apple_speech.hpp"
#include "transcribe/download.hpp"
#include "transcribe/engine.hpp"

namespace jobs {

// The file job: transcribe the request, store it with `mode`, report by events.
// Ends with exactly one of completed, cancelled or failed; never throws.
void run_transcription_job(const state::AppHandle& app, std::string job_id, CancelFlag cancel,
                           records::TranscriptionRequest request, records::SessionMode mode,
                           std::optional<std::string> source_path);

// The capture job: microphone ("You") then system audio ("Others"), merged and stored.
// The job holds the capture's recovery folder while it runs, so nobody offers it for
// recovery meanwhile: it is removed when the job completes or is cancelled and let go
// when it fails (or the process dies), so the recording can be recovered then.
void run_capture_transcription_job(const state::AppHandle& app, std::string job_id, CancelFlag cancel,
                                   std::optional<audio::contract::AudioInput> mic,
                                   std::optional<audio::contract::AudioInput> system, std::uint64_t elapsed_ms,
                                   recovery::Claim recovery_dir = {});

// One track of a capture with the engine the settings choose, labelled by its source.
std::expected<records::TranscriptionResult, std::string> transcribe_capture_source(
    state::AppState& state, audio::contract::AudioInput audio, std::optional<std::string> language,
    audio::contract::AudioSource source, transcribe::engine::TranscriptionHooks hooks);

// Abort on the cancel flag; progress mapped into lo..hi under `label`; segments as events.
transcribe::engine::TranscriptionHooks whisper_job_hooks(const state::AppHandle& app, const std::string& job_id,
                                                         CancelFlag cancel, std::string label, float lo, float hi);
transcribe::apple::AppleStreamHooks apple_job_hooks(const state::AppHandle& app, const std::string& job_id,
                                                    std::string label, float lo, float hi);

// The catalogue model from the models folder, or none (logged) when it is missing or
// does not load.
std::optional<transcribe::engine::Transcriber> load_transcriber(transcribe::download::WhisperModel model,
                                                                std::optional<std::string> language);

}  // namespace jobs
