// Microphone capture: real-time callback, lock-free ring, drain thread, spool.
#include "audio/capture.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include <boost/lockfree/spsc_queue.hpp>

#include "audio/raw_samples.hpp"
#include "common/files.hpp"
#include "common/log.hpp"

namespace audio::capture {

namespace fs = std::filesystem;
using platform::audio_input::InputBuffer;
using platform::audio_input::SampleFormat;

namespace {

// Audio crosses three threads here. The back end's thread turns each buffer into floats and pushes
// them into a ring; a drain thread pops them, averages the channels, resamples to 16 kHz, gathers
// the whole recording in memory and copies it to the spool; the owner's thread runs start and
// stop. Stopping has a fixed order: destroy the stream so pushes end, raise the stop flag, then
// join the drain thread and read its result. The peak level and the count of dropped samples
// travel in atomics, the last stream error under a mutex.
constexpr const char* kTarget = "tallowmere_lib::audio::capture";
constexpr std::uint32_t kOutputRate = 16000;
constexpr std::size_t kMinimumRing = 65536;
constexpr std::size_t kInitialBuffer = 16384;
// The drain thread polls because the real-time callback never signals it. The ring has room for
// about four seconds or more, so a nap this short costs little of it.
constexpr auto kIdleSleep = std::chrono::milliseconds(20);

using Ring = boost::lockfree::spsc_queue<float>;

std::string quoted(const fs::path& path) { return fmt::format("{:?}", path.string()); }

// The state of the real-time callback: the ring's writing end and the shared cells.
// It converts integer buffers in small blocks on the stack, so it never allocates.
class SampleWriter {
 public:
  SampleWriter(std::shared_ptr<Ring> ring, std::shared_ptr<std::atomic<std::uint32_t>> level,
               std::shared_ptr<std::atomic<std::uint64_t>> overflow_count, SampleFormat format)
      : ring_(std::move(ring)), level_(std::move(level)), overflow_count_(std::move(overflow_count)), format_(format) {}

  // The format is fixed at construction and decides how the untyped data pointer is read, so it
  // must be the format the stream delivers. The count is in single values, not frames.
  void operator()(const InputBuffer& buffer) const noexcept {
    switch (format_) {
      case SampleFormat::F32:
        write(static_cast<const float*>(buffer.data), buffer.samples, [](float s) { return s; });
        break;
      case SampleFormat::I16:
        // -32768 / 32767 is slightly below -1, so the clamp brings that one value back into range.
        write(static_cast<const std::int16_t*>(buffer.data), buffer.samples,
              [](std::int16_t s) { return std::clamp(static_cast<float>(s) / 32767.0f, -1.0f, 1.0f); });
        break;
      case SampleFormat::U16:
        // Unsigned samples have their middle near 32768: 0 becomes -1, 65535 becomes 1.
        write(static_cast<const std::uint16_t*>(buffer.data), buffer.samples,
              [](std::uint16_t u) { return static_cast<float>(u) / 65535.0f * 2.0f - 1.0f; });
        break;
      default:
        break;  // refused before the stream is built
    }
  }

 private:
  // The peak covers the whole buffer, over all channels and including samples the ring has no room
  // for, so the level stays right during an overflow.
  template <class T, class Convert>
  void write(const T* data, std::size_t count, Convert convert) const noexcept {
    float peak = 0.0f;
    std::size_t dropped = 0;
    if constexpr (std::is_same_v<T, float>) {
      // Float samples go in where they lie.
      for (std::size_t i = 0; i < count; ++i) peak = max_magnitude(peak, data[i]);
      dropped = count - ring_->push(data, count);
    } else {
      constexpr std::size_t kBlock = 256;
      float block[kBlock];
      bool full = false;
      for (std::size_t offset = 0; offset < count; offset += kBlock) {
        const std::size_t n = std::min(kBlock, count - offset);
        for (std::size_t i = 0; i < n; ++i) {
          block[i] = convert(data[offset + i]);
          peak = max_magnitude(peak, block[i]);
        }
        // Only a prefix of the buffer goes in: once the ring is full the rest is dropped.
        const std::size_t pushed = full ? 0 : ring_->push(block, n);
        // The loop goes on after the ring fills, to finish the peak and the count. With 600
        // samples, 300 free places and no pops meanwhile, the blocks push 256, 44 and 0, and
        // dropped ends at 212 + 88 = 300.
        full = full || pushed < n;
        dropped += n - pushed;
      }
    }
    // The float travels as its bit pattern in a 32-bit cell, and level() reverses the cast.
    // Relaxed order is enough because no other data is published through it.
    level_->store(std::bit_cast<std::uint32_t>(peak), std::memory_order_relaxed);
    if (dropped > 0) overflow_count_->fetch_add(dropped, std::memory_order_relaxed);
  }

  // NaN compares false and is passed over.
  static float max_magnitude(float peak, float sample) {
    const float magnitude = std::fabs(sample);
    return magnitude > peak ? magnitude : peak;
  }

  std::shared_ptr<Ring> ring_;
  std::shared_ptr<std::atomic<std::uint32_t>> level_;
  std::shared_ptr<std::atomic<std::uint64_t>> overflow_count_;
  SampleFormat format_;
};

// The ring's only consumer. It returns the whole recording, and what it throws is caught by the
// thread that start creates.
std::vector<float> drain_to_16khz_mono(Ring& ring, std::uint16_t channel_count, std::uint32_t sample_rate,
                                       const std::atomic<bool>& stop_flag,
                                       const std::optional<fs::path>& spool_path,
                                       const resample::ResamplerFactory& resampler_factory) {
  const std::uint16_t channels = std::max<std::uint16_t>(channel_count, 1);
  std::unique_ptr<resample::ChunkResampler> resampler;
  const bool pass_through = sample_rate == kOutputRate;
  if (!pass_through) {
    auto made = resampler_factory(sample_rate, kOutputRate, resample::kChunkFrames, resample::kSubChunks);
    if (made) {
      resampler = std::move(*made);
    } else {
      // Without a resampler the loop only gathers mono samples. They are converted in one go after
      // it ends, so the spool receives nothing until then.
      common::log::error(kTarget, "streaming resampler unavailable, deferring: {}", made.error());
    }
  }
  // The stages of the conversion: pending holds interleaved samples short of a full frame, mono
  // holds mixed samples short of a full chunk, output holds everything converted so far.
  std::vector<float> pending;
  std::vector<float> mono;
  std::vector<float> output;
  pending.reserve(kInitialBuffer);
  mono.reserve(kInitialBuffer);

  SpoolWriter spool(spool_path);
  auto advance = [&] {
    mix_complete_frames(pending, channels, mono);
    if (pass_through) {
      output.insert(output.end(), mono.begin(), mono.end());
      mono.clear();
    } else if (resampler) {
      process_full_chunks(*resampler, mono, output);
    }
  };

  while (true) {
    const std::size_t available = ring.read_available();
    if (available == 0) {
      // The flag is looked at only after the ring reads empty, so raising it does not cut off a
      // backlog that is still being popped.
      if (stop_flag.load()) break;
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    const std::size_t start = pending.size();
    // New samples land directly behind the incomplete frame left from the last round, which keeps
    // the channels aligned. The second resize trims to the number really popped.
    pending.resize(start + available);
    pending.resize(start + ring.pop(pending.data() + start, available));
    advance();
    spool.write_new(output, output.size());
  }

  advance();
  if (!pass_through) {
    if (resampler) {
      if (!mono.empty()) {
        const std::size_t remaining = mono.size();
        // The resampler takes whole chunks, so the rest is padded with zeros: 300 samples left
        // over fill the first 300 places. That count goes to tail_keep, so that output owed only
        // to the padding can be cut off.
        std::vector<float> chunk(resample::kChunkFrames, 0.0f);
        std::copy(mono.begin(), mono.end(), chunk.begin());
        std::vector<float> tail;
        if ((*resampler).process(chunk, tail)) {
          tail.resize(resample::tail_keep(tail.size(), remaining, sample_rate, kOutputRate));
          output.insert(output.end(), tail.begin(), tail.end());
        }
      }
      resampler.reset();
    } else {
      // The deferred case: mono now holds the entire recording at the device's rate, already
      // mixed, hence the channel count of 1.
      auto converted = resample::to_16khz_mono(mono, 1, sample_rate, kOutputRate, resampler_factory);
      output.insert(output.end(), converted.begin(), converted.end());
    }
  }
  // Picks up what was added after the loop, either the padded tail or the whole deferred
  // conversion.
  spool.write_new(output, output.size());
  spool.close();
  return output;
}

}  // namespace

std::string CaptureError::to_string() const {
  switch (kind) {
    case Kind::NoDefaultDevice:
      return "no default input device found";
    case Kind::Backend:
      return fmt::format("{} error: {}", kBackendWord, detail);
    case Kind::NotStarted:
      return "capture not started";
    case Kind::NoAudio:
      return "no audio was captured";
    case Kind::AlreadyRunning:
      return "capture already running";
  }
  return {};
}

// A spool that cannot be opened is only logged. The recording continues in memory, and write_new
// returns at once for lack of a descriptor.
SpoolWriter::SpoolWriter(const std::optional<fs::path>& path) {
  if (!path) return;
  fd_.reset(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd_) {
    common::log::warn(kTarget, "could not open recording spool {}: {}", quoted(*path), std::strerror(errno));
  }
}

// Also closes the file when the drain function is left by an exception.
SpoolWriter::~SpoolWriter() { close(); }

void SpoolWriter::close() {
  if (!fd_) return;
  // Closing a descriptor does not force its data to the disk, so the sync has to come first.
  sync_.sync_now(fd_.get());
  // The spool is what a crash leaves to recover: a failed close may mean lost samples.
  if (auto closed = fd_.close(); !closed) common::log::warn(kTarget, "recording spool close failed: {}", closed.error());
}

// Callers pass the whole output each time, and written_ counts the samples already in the file. If
// output grows from 1000 to 1500, the second call writes samples 1000 to 1499. The count must not
// exceed the span's size.
void SpoolWriter::write_new(std::span<const float> samples, std::size_t count) {
  if (!fd_ || written_ >= count) return;
  bytes_.clear();
  raw_samples::encode_into(samples.subspan(written_, count - written_), bytes_);
  auto result = common::files::write_fd(fd_.get(), bytes_);
  if (!result) {
    common::log::warn(kTarget, "recording spool write failed; disabling spool: {}", result.error());
    close();
    return;
  }
  // Moved forward only after a successful write, and counted in samples, not bytes.
  written_ = count;
  sync_.after_write(fd_.get());
}

// For two channels, pending {0.2, 0.4, 0.6} adds 0.3 to mono and keeps {0.6} for the next call.
// One channel needs no mixing, so everything moves over.
void mix_complete_frames(std::vector<float>& pending, std::uint16_t channels, std::vector<float>& mono) {
  if (channels <= 1) {
    mono.insert(mono.end(), pending.begin(), pending.end());
    pending.clear();
    return;
  }
  const std::size_t frames = pending.size() / channels;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    // Negative zero is the true neutral start of a float sum: a frame of negative zeros keeps its
    // sign, which a start at 0.0f would lose.
    float sum = -0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += pending[frame * channels + c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frames * channels));
}

void process_full_chunks(resample::ChunkResampler& resampler, std::vector<float>& mono, std::vector<float>& out) {
  const std::size_t chunk = resample::kChunkFrames;
  std::size_t offset = 0;
  // With chunks of 1,024, 2,500 samples give two runs and leave 452. The used part is erased once
  // after the loop, so the rest is shifted only once.
  for (; offset + chunk <= mono.size(); offset += chunk) {
    auto run = resampler.process(std::span<const float>(mono).subspan(offset, chunk), out);
    if (!run) common::log::error(kTarget, "streaming resample failed: {}", run.error());
  }
  mono.erase(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(offset));
}

struct MicCapture::Shared {
  std::mutex mutex;
  std::optional<std::string> last_error;
  // One cell serves all recordings of a capture: start resets its value but does not replace it,
  // so a pointer from level_cell keeps working across restarts.
  std::shared_ptr<std::atomic<std::uint32_t>> level = std::make_shared<std::atomic<std::uint32_t>>(0);
};

// The drain thread's outcome, filled before the thread ends.
struct DrainResult {
  // Needs no lock: the drain thread writes it and the owner reads it only after joining that
  // thread.
  std::vector<float> samples;
  bool failed = false;
};

struct MicCapture::Running {
  // Declared first so it outlives the stream it serves.
  std::unique_ptr<platform::audio_input::AudioHost> host;
  std::unique_ptr<platform::audio_input::InputStream> stream;
  std::shared_ptr<DrainResult> result;
  // Destroying a joinable std::thread ends the program, so each error return in start after the
  // thread begins calls abandon first.
  std::thread drain;

  // Stops the drain thread and waits for it; the samples are discarded.
  void abandon(std::atomic<bool>& stop_flag) {
    stream.reset();
    stop_flag.store(true);
    if (drain.joinable()) drain.join();
  }
};

MicCapture::MicCapture() : MicCapture(platform::audio_input::default_host, resample::make_fft_resampler) {}

MicCapture::MicCapture(platform::audio_input::HostFactory host, resample::ResamplerFactory resampler)
    : host_factory_(std::move(host)),
      resampler_factory_(std::move(resampler)),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      shared_(std::make_shared<Shared>()),
      overflow_count_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

MicCapture::~MicCapture() {
  // Dropping a running capture stops it, so no thread outlives its owner.
  if (running_) running_->abandon(*stop_flag_);
}

// A running capture can be moved, because its thread and callbacks hold shared pointers and
// copies, not this object's address. The moved-from object has lost its shared state, so level,
// level_cell and last_error must not be called on it.
MicCapture::MicCapture(MicCapture&&) noexcept = default;

MicCapture& MicCapture::operator=(MicCapture&& other) noexcept {
  if (this != &other) {
    // The defaulted operator would destroy a running capture without joining its thread. This must
    // come before stop_flag_ is replaced, since the old thread watches the old flag.
    if (running_) running_->abandon(*stop_flag_);
    preferred_device = std::move(other.preferred_device);
    spool_path = std::move(other.spool_path);
    host_factory_ = std::move(other.host_factory_);
    resampler_factory_ = std::move(other.resampler_factory_);
    stop_flag_ = std::move(other.stop_flag_);
    shared_ = std::move(other.shared_);
    overflow_count_ = std::move(other.overflow_count_);
    error_handler_ = std::move(other.error_handler_);
    running_ = std::move(other.running_);
  }
  return *this;
}

void MicCapture::set_error_handler(std::function<void(const std::string&)> handler) {
  error_handler_ = std::make_shared<const std::function<void(const std::string&)>>(std::move(handler));
}

// A stream error does not change this: the capture counts as running until stop is called.
bool MicCapture::is_running() const { return running_ != nullptr; }

// Stopping does not reset the level; the last peak stays readable until the next start.
float MicCapture::level() const { return std::bit_cast<float>(shared_->level->load(std::memory_order_relaxed)); }

std::shared_ptr<const std::atomic<std::uint32_t>> MicCapture::level_cell() const { return shared_->level; }

std::optional<std::string> MicCapture::last_error() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->last_error;
}

std::expected<void, CaptureError> MicCapture::start() {
  // A second start would orphan the running drain thread and its audio.
  if (running_) return std::unexpected(CaptureError{CaptureError::Kind::AlreadyRunning, {}});

  // Built aside and moved into running_ only at the very end, so a failed start leaves the capture
  // idle.
  auto running = std::make_unique<Running>();
  auto host = host_factory_();
  if (!host) return std::unexpected(CaptureError::backend(host.error()));
  running->host = std::move(*host);

  std::unique_ptr<platform::audio_input::InputDevice> device;
  if (preferred_device) {
    auto devices = running->host->input_devices();
    if (devices) {
      for (auto& candidate : *devices) {
        auto name = candidate->name();
        // Names must match exactly and the first match wins. If the devices cannot be listed, the
        // default is used as well.
        if (name && *name == *preferred_device) {
          device = std::move(candidate);
          break;
        }
      }
    }
    if (!device) {
      common::log::warn(kTarget, "input device {} not found; using system default", fmt::format("{:?}", *preferred_device));
    }
  }
  if (!device) device = running->host->default_input_device();
  if (!device) return std::unexpected(CaptureError{CaptureError::Kind::NoDefaultDevice, {}});

  auto config = device->default_input_config();
  if (!config) return std::unexpected(CaptureError::backend(config.error()));

  // Four seconds of interleaved samples: 48000 Hz stereo gives 384000 places, while 16000 Hz mono
  // gives 64000 and is raised to 65536.
  const std::size_t capacity =
      std::max<std::size_t>(static_cast<std::size_t>(config->sample_rate) * config->channels * 4, kMinimumRing);
  auto ring = std::make_shared<Ring>(capacity);

  // Each recording gets its own flag and counter. The old flag is still true after a stop and
  // would end the new drain thread at its first empty read.
  stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  overflow_count_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->last_error.reset();
  }
  shared_->level->store(std::bit_cast<std::uint32_t>(0.0f));

  running->result = std::make_shared<DrainResult>();
  // The thread gets its own copy of the spool path, so changing the member later does not affect
  // this recording.
  running->drain = std::thread([ring, stop = stop_flag_, result = running->result, spool = spool_path,
                                rate = config->sample_rate, channels = config->channels,
                                factory = resampler_factory_] {
    // Nothing may escape the thread: a failure is reported through the result.
    try {
      result->samples = drain_to_16khz_mono(*ring, channels, rate, *stop, spool, factory);
    } catch (...) {
      result->failed = true;
    }
  });

  // These are the formats SampleWriter converts; it would silently discard buffers of another one.
  // The drain thread already runs, so it has to be stopped before returning.
  if (config->format != SampleFormat::I16 && config->format != SampleFormat::U16 &&
      config->format != SampleFormat::F32) {
    running->abandon(*stop_flag_);
    return std::unexpected(CaptureError::backend(
        fmt::format("unsupported sample format: {}", platform::audio_input::short_name(config->format))));
  }

  platform::audio_input::StreamCallbacks callbacks;
  callbacks.data = SampleWriter(ring, shared_->level, overflow_count_, config->format);
  // Runs on the audio back end's thread, called from C: nothing may escape it. The
  // error stays the capture's, and `stop` reports it.
  callbacks.error = [shared = shared_, handler = error_handler_](std::string_view message) noexcept {
    try {
      std::string text = fmt::format("microphone stream stopped: {}", message);
      common::log::error(kTarget, "{}", text);
      {
        std::lock_guard lock(shared->mutex);
        shared->last_error = text;
      }
      // Called after the lock is released, so the handler may itself call last_error. The pointer
      // is null if no handler was set, and the function inside it may be empty.
      if (handler && *handler) (*handler)(text);
    } catch (const std::exception& error) {
      common::log::error(kTarget, "microphone error handler failed: {}", error.what());
    } catch (...) {
      common::log::error(kTarget, "microphone error handler failed");
    }
  };

  auto stream = device->build_input_stream(*config, std::move(callbacks));
  if (!stream) {
    running->abandon(*stop_flag_);
    return std::unexpected(CaptureError::backend(stream.error()));
  }
  running->stream = std::move(*stream);
  auto played = running->stream->play();
  if (!played) {
    running->abandon(*stop_flag_);
    return std::unexpected(CaptureError::backend(played.error()));
  }
  running_ = std::move(running);
  return {};
}

std::expected<std::vector<float>, CaptureError> MicCapture::stop() {
  if (!running_) return std::unexpected(CaptureError{CaptureError::Kind::NotStarted, {}});
  // Taken out of the member first, so the capture is idle again whatever stop returns.
  auto running = std::move(running_);
  running->stream.reset();
  stop_flag_->store(true);
  running->drain.join();
  running->host.reset();
  if (running->result->failed) return std::unexpected(CaptureError::backend("audio drain thread panicked"));

  const std::uint64_t overflowed = overflow_count_->exchange(0);
  if (overflowed > 0) common::log::warn(kTarget, "ring buffer overflow dropped {} samples", overflowed);

  // Recorded samples win over a stream error: a stream that broke off midway still yields its
  // audio, and last_error keeps the text until the next start.
  if (!running->result->samples.empty()) return std::move(running->result->samples);
  std::optional<std::string> error;
  {
    std::lock_guard lock(shared_->mutex);
    // Only an empty recording returns the stream error, and doing so clears it.
    error = std::move(shared_->last_error);
    shared_->last_error.reset();
  }
  if (error) return std::unexpected(CaptureError::backend(std::move(*error)));
  return std::unexpected(CaptureError{CaptureError::Kind::NoAudio, {}});
}

}  // namespace audio::capture
