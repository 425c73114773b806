// Resampling to 16 kHz mono on libsoxr, with a decimation fallback.
#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>

#include <soxr.h>

#include "common/log.hpp"

namespace audio::resample {

namespace {

// Brings audio to one channel and then to the wanted rate. Interleaved input is averaged per frame
// first, then fed in fixed-size chunks, in order, through one stateful resampler from a factory,
// with the last chunk zero-padded and its output trimmed. If creating or running the resampler
// fails, the partial output is dropped and the whole input is decimated instead, so callers see a
// log entry rather than an error.
constexpr const char* kTarget = "tallowmere_lib::audio::resample";

// Owns the soxr handle and frees it, which is why copying is deleted: two owners would free it
// twice. The handle carries filter history from one call to the next, so an instance serves a
// single stream.
class SoxrResampler final : public ChunkResampler {
 public:
  SoxrResampler(soxr_t handle, double ratio, std::size_t chunk_frames)
      : handle_(handle), ratio_(ratio), chunk_frames_(chunk_frames) {}
  ~SoxrResampler() override { soxr_delete(handle_); }
  SoxrResampler(const SoxrResampler&) = delete;
  SoxrResampler& operator=(const SoxrResampler&) = delete;

  std::size_t chunk_frames() const override { return chunk_frames_; }

  // Appends to `out`, which is first grown by the most expected and then cut to what soxr
  // produced. On failure `out` goes back to its old length. For 1,024 frames at a ratio of 1/3 the
  // room is 342 + 64 = 406 samples.
  std::expected<void, std::string> process(std::span<const float> chunk, std::vector<float>& out) override {
    // Room for this chunk's share plus what the filter still held back.
    const auto room = static_cast<std::size_t>(std::ceil(static_cast<double>(chunk.size()) * ratio_)) + 64;
    const std::size_t start = out.size();
    out.resize(start + room);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    soxr_error_t error = soxr_process(handle_, chunk.data(), chunk.size(), &consumed, out.data() + start, room,
                                      &produced);
    if (error) {
      out.resize(start);
      return std::unexpected(std::string(error));
    }
    out.resize(start + produced);
    return {};
  }

 private:
  soxr_t handle_;
  double ratio_;
  std::size_t chunk_frames_;
};

}  // namespace

std::expected<std::unique_ptr<ChunkResampler>, std::string> make_fft_resampler(std::uint32_t input_rate,
                                                                              std::uint32_t output_rate,
                                                                              std::size_t chunk_frames,
                                                                              std::size_t /*sub_chunks*/) {
  // Zero rates are refused before the ratio below divides by the input rate.
  if (input_rate == 0 || output_rate == 0) return std::unexpected(std::string("sample rate must be above zero"));
  if (chunk_frames == 0) return std::unexpected(std::string("chunk size must be above zero"));
  // High quality keeps a 1 kHz tone within 0.1 dB and pushes content above the new
  // Nyquist frequency more than 90 dB down; one thread keeps the drain thread alone.
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t handle = soxr_create(input_rate, output_rate, 1, &error, &io, &quality, &runtime);
  if (error || !handle) {
    if (handle) soxr_delete(handle);
    return std::unexpected(std::string(error ? error : "soxr_create failed"));
  }
  return std::make_unique<SoxrResampler>(handle, static_cast<double>(output_rate) / input_rate, chunk_frames);
}

// Averages each frame's channels. A trailing incomplete frame is dropped, so five stereo samples
// give two mono ones; a channel count of 0 is treated like 1 and the samples are copied.
std::vector<float> down_mix(std::span<const float> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> mono;
  const std::size_t frames = samples.size() / channels;
  mono.reserve(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    // Negative zero is the true neutral start for a float sum: from +0.0, a frame of only -0.0
    // samples would come out as +0.0.
    float sum = -0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += samples[frame * channels + c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

// Picks the nearest earlier input sample for each output position, with no filtering, so content
// above the new Nyquist frequency folds back. From 48,000 to 16,000 Hz, ten samples give three,
// taken from positions 0, 3 and 6; going up in rate repeats samples.
std::vector<float> decimate(std::span<const float> mono, std::uint32_t input_rate, std::uint32_t output_rate) {
  const std::size_t n = mono.size();
  if (n == 0 || input_rate == 0) return {};
  const auto m = static_cast<std::size_t>(static_cast<double>(output_rate) * static_cast<double>(n) /
                                          static_cast<double>(input_rate));
  std::vector<float> out;
  out.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    // i x input / output in that order: a precomputed ratio rounds some exact
    // integer positions just below themselves and picks the sample before.
    auto index = static_cast<std::size_t>(static_cast<double>(i) * static_cast<double>(input_rate) /
                                          static_cast<double>(output_rate));
    out.push_back(mono[std::min(index, n - 1)]);
  }
  return out;
}

// The share of a padded chunk's output that its real samples account for, rounded down and never
// more than was produced: 480 real samples from 48,000 to 16,000 Hz keep at most 160.
std::size_t tail_keep(std::size_t produced, std::size_t remaining, std::uint32_t input_rate,
                      std::uint32_t output_rate) {
  const auto wanted = static_cast<std::size_t>(static_cast<double>(remaining) * static_cast<double>(output_rate) /
                                               static_cast<double>(input_rate));
  return std::min(produced, wanted);
}

std::vector<float> to_16khz_mono(std::span<const float> samples, std::uint16_t channels, std::uint32_t input_rate,
                                 std::uint32_t output_rate) {
  return to_16khz_mono(samples, channels, input_rate, output_rate, make_fft_resampler);
}

std::vector<float> to_16khz_mono(std::span<const float> samples, std::uint16_t channels, std::uint32_t input_rate,
                                 std::uint32_t output_rate, const ResamplerFactory& factory) {
  return resample_mono(down_mix(samples, channels), input_rate, output_rate, factory);
}

// Takes `mono` by value so a caller can move it in and, at equal rates, get the same buffer back
// uncopied. Empty input also returns before the factory is called.
std::vector<float> resample_mono(std::vector<float> mono, std::uint32_t input_rate, std::uint32_t output_rate,
                                 const ResamplerFactory& factory) {
  if (input_rate == output_rate) return mono;
  if (mono.empty()) return mono;

  // The lambda only reads `mono`, which leaves it whole for the fallback after a failure in any
  // chunk.
  auto converted = [&]() -> std::expected<std::vector<float>, std::string> {
    auto resampler = factory(input_rate, output_rate, kChunkFrames, kSubChunks);
    if (!resampler) return std::unexpected("failed to create resampler: " + resampler.error());
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(mono.size()) * output_rate / input_rate) + 64);
    const std::size_t full = mono.size() / kChunkFrames * kChunkFrames;
    for (std::size_t offset = 0; offset < full; offset += kChunkFrames) {
      auto run = (*resampler)->process(std::span<const float>(mono).subspan(offset, kChunkFrames), out);
      if (!run) return std::unexpected("resample failed: " + run.error());
    }
    const std::size_t remaining = mono.size() - full;
    if (remaining > 0) {
      // The last samples are padded with silence to a full chunk. Their output goes to a separate
      // vector so that trimming can't cut into what earlier chunks produced.
      std::vector<float> chunk(kChunkFrames, 0.0f);
      std::copy(mono.begin() + static_cast<std::ptrdiff_t>(full), mono.end(), chunk.begin());
      std::vector<float> tail;
      auto run = (*resampler)->process(chunk, tail);
      if (!run) return std::unexpected("resample failed: " + run.error());
      tail.resize(tail_keep(tail.size(), remaining, input_rate, output_rate));
      out.insert(out.end(), tail.begin(), tail.end());
    }
    return out;
  }();
  if (converted) return std::move(*converted);

  common::log::error(kTarget, "resampling failed, falling back to decimation: {}", converted.error());
  return decimate(mono, input_rate, output_rate);
}

}  // namespace audio::resample
