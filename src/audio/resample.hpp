// Conversion of interleaved samples of any rate and channel count to mono at the
// target rate: a fixed-chunk FFT resampler (libsoxr) with a decimation fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace audio::resample {

// Input frames per resampler run, and the sub-chunk count of the streaming resampler.
inline constexpr std::size_t kChunkFrames = 1024;
inline constexpr std::size_t kSubChunks = 2;

// A one-channel resampler that takes fixed input chunks. Each run appends the output
// that the chunk produced (its delay is the implementation's) to `out`.
class ChunkResampler {
 public:
  virtual ~ChunkResampler() = default;
  virtual std::size_t chunk_frames() const = 0;
  // `chunk` holds exactly chunk_frames() samples.
  virtual std::expected<void, std::string> process(std::span<const float> chunk, std::vector<float>& out) = 0;
};

using ResamplerFactory = std::function<std::expected<std::unique_ptr<ChunkResampler>, std::string>(
    std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk_frames, std::size_t sub_chunks)>;

// The soxr-backed resampler (high quality, linear phase, one thread). soxr works
// on streams, so the sub-chunk count only shapes the interface here.
std::expected<std::unique_ptr<ChunkResampler>, std::string> make_fft_resampler(
    std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk_frames, std::size_t sub_chunks);

// Mean of every complete frame of `channels` samples (one channel: a copy); an
// incomplete last frame is dropped.
std::vector<float> down_mix(std::span<const float> samples, std::uint16_t channels);

// Nearest-lower-index decimation of mono samples, no filtering.
std::vector<float> decimate(std::span<const float> mono, std::uint32_t input_rate, std::uint32_t output_rate);

// Mono samples from `input_rate` to `output_rate` (no copy is made when they are
// equal). Never fails: when the resampler cannot be made or a run fails, it logs
// and falls back to decimation.
std::vector<float> resample_mono(std::vector<float> mono, std::uint32_t input_rate, std::uint32_t output_rate,
                                 const ResamplerFactory& factory = make_fft_resampler);

// Interleaved samples to mono at `output_rate`. Never fails: when the resampler
// cannot be made or a run fails, it logs and falls back to decimation.
std::vector<float> to_16khz_mono(std::span<const float> samples, std::uint16_t channels, std::uint32_t input_rate,
                                 std::uint32_t output_rate);
// The same with the resampler made by `factory` (tests inject failing ones).
std::vector<float> to_16khz_mono(std::span<const float> samples, std::uint16_t channels, std::uint32_t input_rate,
                                 std::uint32_t output_rate, const ResamplerFactory& factory);

// Output samples to keep from a padded last chunk that held `remaining` real samples.
std::size_t tail_keep(std::size_t produced, std::size_t remaining, std::uint32_t input_rate,
                      std::uint32_t output_rate);

}  // namespace audio::resample
