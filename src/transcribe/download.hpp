// The Whisper model catalogue, the models folder, and the downloads of model files
// and of the voice-activity model, with progress events and cancellation.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/events.hpp"
#include "common/json.hpp"
#include "records/ui_records.hpp"
#include "transcribe/engine.hpp"

namespace transcribe::download {

enum class WhisperModel { Tiny, Base, Small, Medium };

inline constexpr std::array<WhisperModel, 4> kWhisperModels{WhisperModel::Tiny, WhisperModel::Base,
                                                            WhisperModel::Small, WhisperModel::Medium};

// "tiny", "base", "small", "medium"
std::string_view model_name(WhisperModel model);
// "ggml-tiny.bin", ...
std::string_view model_file_name(WhisperModel model);
// A round figure, not the exact length: 75,000,000 for tiny up to 1,500,000,000 for medium.
std::uint64_t catalogue_size(WhisperModel model);

// The SHA-256 (lower-case hex) the model host publishes for the file; empty when the
// catalogue holds none, and then only the file's own structure is checked.
std::string_view published_sha256(WhisperModel model);

// Without a stated length, a body is kept only within this range of the catalogue size.
inline constexpr std::uint64_t kSmallestBodyDivisor = 16;
inline constexpr std::uint64_t kLargestBodyFactor = 2;
// A transfer that receives nothing for this long fails.
inline constexpr std::chrono::milliseconds kDefaultStallLimit{30'000};

// Exactly "tiny", "base", "small" or "medium"; anything else is Base, with a Warn line.
WhisperModel parse_model(std::string_view name);

inline constexpr const char* kVadModelFile = "ggml-silero-v5.1.2.bin";
// A VAD model download larger than this is refused (the real file is under 1 MB).
inline constexpr std::size_t kMaxVadModelBytes = 16 * 1024 * 1024;
inline constexpr const char* kProgressEvent = "model-download-progress";

// <product folder>/models; created when a download needs it.
std::filesystem::path models_dir();
std::filesystem::path model_path(WhisperModel model);
std::filesystem::path vad_model_path();
// The final path with ".part" after it, where a download writes until it is complete.
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// Tiny, Base, Small, Medium, each downloaded when its file is present.
std::vector<records::ModelStatus> model_statuses();

// The payload of "model-download-progress".
struct ModelDownloadProgress {
  std::string model;  // the file name
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  float fraction = 0.0f;
  bool done = false;
};

void to_json(common::json::Json& json, const ModelDownloadProgress& progress);

// Where model files are fetched from: "<base_url>/<owner>/whisper.cpp/resolve/main/<file>"
// and "<base_url>/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin".
struct ModelSource {
  std::string base_url;
  std::string owner;
  // The digests the files must have (lower-case hex); a model without one is checked
  // by its structure alone.
  std::map<WhisperModel, std::string> sha256 = {};
  std::chrono::milliseconds stall_limit = kDefaultStallLimit;

  // The built-in public host and the catalogue's digests, unless
  // TALLOWMERE_MODEL_BASE_URL or TALLOWMERE_MODEL_OWNER say otherwise;
  // TALLOWMERE_MODEL_STALL_SECONDS (a decimal number) replaces the stall limit.
  static ModelSource from_environment();
  std::string model_url(WhisperModel model) const;
  std::string vad_url() const;
};

// The cancel flag of the running download.
class DownloadCancelSlot {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // Puts a fresh flag in, replacing whatever was there.
  Flag install();
  // Empties the slot, but only while it still holds `flag`: a download that ends
  // after a newer one started leaves the newer one cancellable.
  void release(const Flag& flag);
  // Sets the flag of the download in the slot; false when none runs.
  bool cancel();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  Flag flag_;
};

// The one process-wide slot.
inline DownloadCancelSlot MODEL_DOWNLOAD_CANCEL;

// Streams one model file into its ".part" file, sending a progress event after every
// chunk; a cancel or a stall ends the transfer at once. The file gets its final name
// only once its length, its structure as a Whisper model and its digest (when the
// source has one) are right; then the final event is sent. A usable model already
// present sends one final event with the catalogue size and fetches nothing; one that
// fails the model check is downloaded again.
// Errors are the texts the pages show ("download failed: HTTP 404 Not Found", ...).
std::expected<void, std::string> download_model(WhisperModel model, const ModelSource& source,
                                                common::events::EventSink& events,
                                                const std::atomic<bool>& cancel);

// The voice-activity model's path, fetched first when it is missing.
std::expected<std::filesystem::path, std::string> ensure_vad_model(const ModelSource& source);

// What the download command needs of the application state.
struct DownloadCommandContext {
  common::events::EventSink& events;
  ModelSource source;
  // The setting `language`, copied under the settings lock.
  std::function<std::optional<std::string>()> configured_language;
  // Puts the new transcriber into the transcriber slot, under its lock.
  std::function<void(engine::Transcriber)> install_transcriber;
};

// The command `download_model_cmd`: the download, the voice-activity model and the
// reload of the transcriber. A model that is already being downloaded is refused.
std::expected<void, std::string> download_model_cmd(std::string_view model_name, DownloadCommandContext& context);

// The command `cancel_model_download`.
void cancel_model_download();

}  // namespace transcribe::download
