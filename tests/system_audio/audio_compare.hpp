// Test helpers for comparing recordings: raw file readers and a normalised
// cross-correlation peak.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace system_audio_test {

// Reads recordings back from disk and scores how well a reference fits somewhere inside a signal:
// 1 is the same shape at any volume, 0 is no match. The score is found in two passes. Block
// averages give a rough lag, then only the lags near it are computed on the full samples, which
// spares trying each lag at full rate.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Trailing bytes short of a whole sample are dropped: 10 bytes give 2 samples.
inline std::vector<float> read_f32(const std::filesystem::path& path) {
  std::string bytes = read_bytes(path);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

namespace detail {
// The caller must keep lag + reference.size() within the signal.
inline double ncc_at(const std::vector<float>& signal, const std::vector<float>& reference, std::size_t lag) {
  double dot = 0.0, signal_energy = 0.0, reference_energy = 0.0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    double s = signal[lag + i], r = reference[i];
    dot += s * r;
    signal_energy += s * s;
    reference_energy += r * r;
  }
  // Silence on either side would mean dividing by zero, so it scores 0.
  if (signal_energy <= 0.0 || reference_energy <= 0.0) return 0.0;
  return dot / std::sqrt(signal_energy * reference_energy);
}

inline std::vector<float> decimate(const std::vector<float>& samples, std::size_t factor) {
  std::vector<float> out(samples.size() / factor);
  for (std::size_t i = 0; i < out.size(); ++i) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < factor; ++j) sum += samples[i * factor + j];
    out[i] = sum / static_cast<float>(factor);
  }
  return out;
}
}  // namespace detail

// The best normalised cross-correlation of `reference` anywhere inside `signal`:
// a coarse search on averaged blocks, refined at full rate.
inline double ncc_peak(const std::vector<float>& signal, const std::vector<float>& reference) {
  if (signal.size() < reference.size() || reference.empty()) return 0.0;
  constexpr std::size_t factor = 8;
  auto coarse_signal = detail::decimate(signal, factor), coarse_reference = detail::decimate(reference, factor);
  std::size_t best_lag = 0;
  double best = -1.0;
  for (std::size_t lag = 0; lag + coarse_reference.size() <= coarse_signal.size(); ++lag) {
    double value = detail::ncc_at(coarse_signal, coarse_reference, lag);
    if (value > best) {
      best = value;
      best_lag = lag;
    }
  }
  double peak = 0.0;
  std::size_t centre = best_lag * factor;
  // The search covers two blocks on either side: best block 10 gives centre 80 and lags 64 to 96.
  // Lags are unsigned, so the start is held at 0 before it could wrap, and the end at the last lag
  // where the reference still fits.
  std::size_t from = centre > 2 * factor ? centre - 2 * factor : 0;
  std::size_t to = std::min(centre + 2 * factor, signal.size() - reference.size());
  for (std::size_t lag = from; lag <= to; ++lag) peak = std::max(peak, detail::ncc_at(signal, reference, lag));
  return peak;
}

}  // namespace system_audio_test
