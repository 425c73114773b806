// Starting transcription jobs: the two starters that register a job and start its
// thread, the import of media files, and cancelling.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/contract.hpp"
#include "records/session.hpp"
#include "recovery/recovery_store.hpp"
#include "state/app_state.hpp"
#include "records/transcription.hpp"

namespace app::jobs {

inline constexpr const char* kJobAlreadyRunning = "another transcription job is already running";

// True when the `active_job` slot holds a job that has not been asked to cancel (a
// capture may start beside a cancelled job that is winding down).
inline bool holds_running_job(const std::optional<state::TranscriptionJob>& slot) {
  return slot && slot->status == state::JobStatus::Running;
}

// True while any job is registered. A cancelled job keeps the slot until its own
// thread has ended it (its child program ended, its "cancelled" event sent), so no
// new job ever runs beside one that is still winding down.
inline bool job_slot_taken(const std::optional<state::TranscriptionJob>& slot) { return slot.has_value(); }

// Registers a capture job and starts its thread. The job holds `recovery_dir` from
// then on (removed when it completes or is cancelled, let go when it fails); a refused
// registration lets go of the folder and leaves it in place, so nothing is lost.
std::expected<std::string, std::string> start_capture_job(const state::AppHandle& app,
                                                          std::optional<audio::contract::AudioInput> mic,
                                                          std::optional<audio::contract::AudioInput> system,
                                                          std::uint64_t length_ms, recovery::Claim recovery_dir = {});

std::expected<std::string, std::string> start_transcription_job_request(const state::AppHandle& app,
                                                                        records::TranscriptionRequest request,
                                                                        records::SessionMode mode,
                                                                        std::optional<std::string> source_path);

// Decodes the file (may run ffmpeg or the speech program: never on the main thread)
// and starts a file-import job with the configured language.
std::expected<std::string, std::string> import_media_file_path_blocking(const state::AppHandle& app,
                                                                        const std::string& path);
std::expected<std::string, std::string> import_audio_bytes_blocking(const state::AppHandle& app,
                                                                    std::string_view file_name,
                                                                    std::string_view bytes);

// True when a job was registered (whatever its state) and has been asked to stop.
// The job ends itself at its next check; a speech-program run in progress is ended
// within about 50 ms plus the program's grace to end on SIGTERM.
bool cancel_transcription_job(state::AppState& state);

}  // namespace app::jobs
