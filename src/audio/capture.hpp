// Microphone capture: a real-time callback fills a lock-free ring, a drain thread
// mixes to mono, converts to 16 kHz and spools the samples to a raw ".f32" file.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/resample.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "platform/audio_input.hpp"

namespace audio::capture {

// Names the audio back end in `Backend` error texts.
inline constexpr std::string_view kBackendWord = "pulseaudio";

struct CaptureError {
  enum class Kind { NoDefaultDevice, Backend, NotStarted, NoAudio, AlreadyRunning };
  Kind kind = Kind::Backend;
  std::string detail;  // only for Backend

  static CaptureError backend(std::string detail) { return {Kind::Backend, std::move(detail)}; }
  // "no default input device found", "pulseaudio error: {}", "capture not started",
  // "no audio was captured", "capture already running"
  std::string to_string() const;
  bool operator==(const CaptureError&) const = default;
};

// Appends the converted samples to the spool file as they are produced, flushed to
// the disk about once a second; after a write error it closes the file and does
// nothing more.
class SpoolWriter {
 public:
  // Opens (creates or truncates) `path`; without a path, or when that fails, there is no spool.
  explicit SpoolWriter(const std::optional<std::filesystem::path>& path);
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  // Writes samples[written, count).
  void write_new(std::span<const float> samples, std::size_t count);
  void close();

 private:
  std::size_t written_ = 0;
  common::UniqueFd fd_;
  std::string bytes_;
  common::files::PeriodicSync sync_;
};

// Moves the complete frames of `pending` (interleaved, `channels` wide) into `mono`
// as their means; an incomplete last frame stays at the head of `pending`.
void mix_complete_frames(std::vector<float>& pending, std::uint16_t channels, std::vector<float>& mono);

// Runs every complete 1,024-sample chunk of `mono` through `resampler` into `out`;
// the remainder moves to the head of `mono`. A failing chunk is logged and dropped.
void process_full_chunks(resample::ChunkResampler& resampler, std::vector<float>& mono, std::vector<float>& out);

class MicCapture {
 public:
  // An idle capture on the system's audio host; nothing is opened until `start`.
  MicCapture();
  // The same on another host and resampler (tests script both).
  MicCapture(platform::audio_input::HostFactory host, resample::ResamplerFactory resampler);
  ~MicCapture();
  MicCapture(MicCapture&&) noexcept;
  MicCapture& operator=(MicCapture&&) noexcept;
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  // Set by the owner before `start`: the input device's name (absent: the default)
  // and the raw file that receives the converted samples while recording.
  std::optional<std::string> preferred_device;
  std::optional<std::filesystem::path> spool_path;

  // Receives the text of every stream error of streams started after this call.
  void set_error_handler(std::function<void(const std::string&)> handler);

  std::expected<void, CaptureError> start();
  // Every converted sample of the recording, mono at 16 kHz.
  std::expected<std::vector<float>, CaptureError> stop();

  bool is_running() const;
  // Peak of the most recent callback buffer; the cell stays valid while it is shared.
  float level() const;
  std::shared_ptr<const std::atomic<std::uint32_t>> level_cell() const;
  // The last stream error of the current or last recording.
  std::optional<std::string> last_error() const;

 private:
  struct Shared;
  struct Running;

  platform::audio_input::HostFactory host_factory_;
  resample::ResamplerFactory resampler_factory_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<Shared> shared_;  // last error, level
  std::shared_ptr<std::atomic<std::uint64_t>> overflow_count_;
  std::shared_ptr<const std::function<void(const std::string&)>> error_handler_;
  std::unique_ptr<Running> running_;  // stream and drain thread
};

}  // namespace audio::capture
