// The job starters and the import and job commands.
#include "app/jobs.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/dispatcher.hpp"
#include "audio/decode.hpp"
#include "jobs/job.hpp"
#include "jobs/job_runner.hpp"

namespace app::jobs {
namespace {

using state::TranscriptionJob;

// The slot check and the registration, under `active_job` only.
std::expected<TranscriptionJob, std::string> register_job(state::AppState& state) {
  // The id is made before the lock is taken, so the lock covers only the check and the store. On a
  // refusal this job is dropped without having been seen by anyone.
  TranscriptionJob job{::jobs::new_job_id()};
  auto slot = state.active_job.lock();
  // A cancelled job counts as taken here too. Check and store share one hold of the lock, so of
  // two starters racing for an empty slot exactly one gets it.
  if (job_slot_taken(*slot)) {
    return std::unexpected(std::string(kJobAlreadyRunning));
  }
  *slot = job;
  // The caller gets a copy, but `cancel` points at a flag shared with the slot's entry. That is
  // how a later cancel through the slot reaches the thread that was given this copy.
  return job;
}

// The thread is detached and never joined, so the body has to own everything it uses. References
// to the starter's locals would dangle as soon as the starter returned.
template <class F>
void start_thread(F&& body) {
  // Only a failure to create the thread lands in this catch; an exception escaping the body itself
  // ends the program through std::terminate. By now the job holds the slot and "started" has been
  // sent, so returning normally would leave a registered job with no thread to end it.
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

// The lock lives until the end of the return statement, so the language is copied out before it is
// released.
std::optional<std::string> configured_language(state::AppState& state) { return state.settings.lock()->language; }

}  // namespace

std::expected<std::string, std::string> start_capture_job(const state::AppHandle& app,
                                                          std::optional<audio::contract::AudioInput> mic,
                                                          std::optional<audio::contract::AudioInput> system,
                                                          std::uint64_t length_ms, recovery::Claim recovery_dir) {
  auto job = register_job(*app.state);
  // Nothing has been moved out of the parameters yet, so a refusal destroys the audio and the
  // claim here, on the caller's thread, and sends no event.
  if (!job) return std::unexpected(job.error());
  // "started" goes out before the thread exists, so it precedes the job's own events.
  ::jobs::emit_job_event(app, ::jobs::JobStarted{job->id});
  // Id and cancel flag are copied because `job` is gone once this function returns. The lambda is
  // `mutable` so that the audio and the claim can be moved on into the job instead of copied.
  start_thread([app, id = job->id, cancel = job->cancel, mic = std::move(mic), system = std::move(system), length_ms,
                recovery_dir = std::move(recovery_dir)]() mutable {
    ::jobs::run_capture_transcription_job(app, id, cancel, std::move(mic), std::move(system), length_ms,
                                                 std::move(recovery_dir));
  });
  return job->id;
}

std::expected<std::string, std::string> start_transcription_job_request(const state::AppHandle& app,
                                                                        records::TranscriptionRequest request,
                                                                        records::SessionMode mode,
                                                                        std::optional<std::string> source_path) {
  // Checked before registering, so an empty request neither takes the slot nor sends a "started"
  // event.
  if (request.audio.samples.empty()) return std::unexpected(std::string("audio input is empty"));
  auto job = register_job(*app.state);
  if (!job) return std::unexpected(job.error());
  ::jobs::emit_job_event(app, ::jobs::JobStarted{job->id});
  start_thread([app, id = job->id, cancel = job->cancel, request = std::move(request), mode,
                source_path = std::move(source_path)]() mutable {
    ::jobs::run_transcription_job(app, id, cancel, std::move(request), mode, std::move(source_path));
  });
  // The id comes back while the job is still running; the outcome is reported by the job itself,
  // not by this return value.
  return job->id;
}

std::expected<std::string, std::string> import_media_file_path_blocking(const state::AppHandle& app,
                                                                        const std::string& path) {
  // Decoding runs on the calling thread before any job is registered. The slot may therefore turn
  // out to be taken only after the whole file was decoded, and a cancel sent meanwhile does not
  // reach this import.
  auto decoded = audio::file_source::decode_media_path(path);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  // The language is read after decoding, so a setting changed during a long decode still applies.
  records::TranscriptionRequest request{std::move(*decoded), configured_language(*app.state),
                                                     audio::contract::AudioSource::File};
  return start_transcription_job_request(app, std::move(request), records::SessionMode::FileImport, path);
}

std::expected<std::string, std::string> import_audio_bytes_blocking(const state::AppHandle& app,
                                                                    std::string_view file_name,
                                                                    std::string_view bytes) {
  auto decoded = audio::file_source::decode_media_bytes(file_name, bytes);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  records::TranscriptionRequest request{std::move(*decoded), configured_language(*app.state),
                                                     audio::contract::AudioSource::File};
  // Bytes arrive with a name but no location on disk, so there is no source path to pass on.
  return start_transcription_job_request(app, std::move(request), records::SessionMode::FileImport,
                                         std::nullopt);
}

bool cancel_transcription_job(state::AppState& state) {
  auto slot = state.active_job.lock();
  // False means only that the slot was empty. Cancelling twice returns true both times, and the
  // slot stays filled, so a new start is still refused until the job has ended.
  if (!*slot) return false;
  (*slot)->cancel->store(true);
  (*slot)->status = state::JobStatus::CancelRequested;
  return true;
}

}  // namespace app::jobs

namespace app::commands {

void add_job_commands(CommandTable& table) {
  using common::json::Json;
  const std::string import_failure = "import task failed: {}";
  table.add({"import_media_file_path", Runs::Pool,
             [](App& app, Args& args) -> InvokeResult {
               auto path = args.required<std::string>("path");
               if (!path) return fail(path.error());
               auto id = jobs::import_media_file_path_blocking(app.handle, *path);
               if (!id) return fail(id.error());
               return Json(*id);
             },
             {}, import_failure});
  table.add({"import_audio_file", Runs::Pool,
             [](App& app, Args& args) -> InvokeResult {
               auto file_name = args.required<std::string>("fileName");
               if (!file_name) return fail(file_name.error());
               auto bytes = args.bytes("bytes");
               if (!bytes) return fail(bytes.error());
               // The bytes are decoded before this call returns, so they need to stay valid only
               // while the handler runs.
               auto id = jobs::import_audio_bytes_blocking(app.handle, *file_name, *bytes);
               if (!id) return fail(id.error());
               return Json(*id);
             },
             {"bytes"}, import_failure});
  // On the pool, not the main thread: its samples may be minutes of audio.
  table.add({"start_transcription_job", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto request = args.required<records::TranscriptionRequest>("request");
               if (!request) return fail(request.error());
               // Two layers: the outer one fails when the argument cannot be read, the inner one
               // is empty when it was left out, and then FileImport is used.
               auto mode = args.optional<records::SessionMode>("mode");
               if (!mode) return fail(mode.error());
               auto id = jobs::start_transcription_job_request(
                   app.handle, std::move(*request), mode->value_or(records::SessionMode::FileImport),
                   std::nullopt);
               if (!id) return fail(id.error());
               return Json(*id);
             }});
  // This only takes the slot's lock and sets two fields, so it needs no pool thread.
  table.add({"cancel_transcription_job", Runs::Here, [](App& app, Args&) -> InvokeResult {
               return Json(jobs::cancel_transcription_job(app.state()));
             }});
}

}  // namespace app::commands
