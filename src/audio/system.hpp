// The client of the system-audio program: finding it, continuous recordings with
// level, health and salvage, the one-shot queries and the start-up clean-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/contract.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/time.hpp"

namespace audio::system {

inline constexpr std::string_view kLogTarget = "tallowmere_lib::audio::system";

// The answer of `status`, sent to the pages with "reason" null when absent.
struct SystemAudioStatus {
  bool available = false;
  std::string status;
  std::optional<std::string> reason;
};

// The answer of `probe`.
struct SystemAudioProbeStats {
  std::uint64_t buffer_count = 0;
  std::optional<double> first_presentation_seconds;
  std::optional<double> last_presentation_seconds;
  std::optional<double> observed_duration_seconds;
};

void to_json(common::json::Json& json, const SystemAudioStatus& status);
std::expected<SystemAudioStatus, std::string> read_json(const common::json::Json& json,
                                                        std::type_identity<SystemAudioStatus>);
void to_json(common::json::Json& json, const SystemAudioProbeStats& stats);
std::expected<SystemAudioProbeStats, std::string> read_json(const common::json::Json& json,
                                                            std::type_identity<SystemAudioProbeStats>);

// The program next to the running executable (plain or suffixed name).
std::expected<std::filesystem::path, std::string> helper_path();

// "tallowmere-system-audio-{nanos}.f32" in the temporary folder.
std::filesystem::path temp_recording_path();

// Polls of 100 ms granted after "stop", one fewer than the polls made:
// 29 + 10 per full ten minutes recorded, at most 12 of those.
std::uint32_t stop_poll_budget(std::optional<std::chrono::steady_clock::duration> elapsed);

// One continuous recording by the program at a time.
class SystemAudioCapture final : public contract::AudioCapture {
 public:
  SystemAudioCapture() = default;
  // Runs `program` instead of looking the program up.
  explicit SystemAudioCapture(std::filesystem::path program) : program_(std::move(program)) {}
  SystemAudioCapture(SystemAudioCapture&&) noexcept = default;
  SystemAudioCapture& operator=(SystemAudioCapture&&) noexcept = default;
  ~SystemAudioCapture() override = default;

  // Set by the owner before `start_to`: the output file outlives `stop`, for an owner
  // whose folder keeps the recording until its transcription is safe (a recovery folder).
  bool keep_output = false;

  // start_to a new temp_recording_path().
  std::expected<void, contract::CaptureError> start() override;
  std::expected<void, contract::CaptureError> start_to(const std::filesystem::path& output);
  // Ends the program (stop file, then a kill after the budget) and returns what it
  // recorded, also after it failed.
  std::expected<contract::AudioInput, contract::CaptureError> stop();

  // The loudest sample of the last 0.2 s written, 0..1.
  std::optional<float> current_level() const;
  // Why the program is no longer recording, once it has ended.
  std::optional<std::string> runtime_error();
  // The program's own start time; read it before stop, which deletes the file.
  std::optional<common::time::TimePoint> actual_start_time() const;

  bool is_recording() const { return child_.has_value(); }

 private:
  void clear_files();

  std::optional<std::filesystem::path> program_;
  std::optional<std::filesystem::path> output_path_;
  std::optional<std::filesystem::path> stop_path_;
  std::optional<std::filesystem::path> start_path_;
  std::optional<common::process::Child> child_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  // The stop file is ours from the start, created exclusively; "stop" is written
  // through this descriptor, never by a name someone else could have planted.
  std::optional<common::files::TempFile> stop_file_;
};

std::expected<SystemAudioStatus, std::string> system_audio_status();
std::expected<SystemAudioStatus, std::string> system_audio_status(const std::filesystem::path& program);

std::expected<SystemAudioProbeStats, std::string> probe_system_audio_capture(std::uint64_t seconds);
std::expected<SystemAudioProbeStats, std::string> probe_system_audio_capture(const std::filesystem::path& program,
                                                                             std::uint64_t seconds);

std::expected<contract::AudioInput, contract::CaptureError> record_system_audio_for_duration(std::uint64_t seconds);
std::expected<contract::AudioInput, contract::CaptureError> record_system_audio_for_duration(
    const std::filesystem::path& program, std::uint64_t seconds);

// Removes entries of the temporary folder named "tallowmere-system-audio-*" or
// "tallowmere-live-subtitles-stop-*" last modified more than 600 s ago.
void cleanup_stale_temp_files();
void cleanup_stale_temp_files(const std::filesystem::path& folder, common::time::TimePoint now);

std::expected<contract::AudioInput, contract::CaptureError> read_f32_audio_file(const std::filesystem::path& path);

// The program's failure text: its standard error, trimmed, or a fixed text.
std::string child_stderr(common::process::Child& process);
std::string helper_stderr(std::string_view bytes);

}  // namespace audio::system
