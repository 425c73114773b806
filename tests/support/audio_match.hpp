// Finding a played recording inside a captured one. A sound server under load
// may leave gaps in a capture (a player that runs dry is paused until its buffer
// refills; the sink plays silence meanwhile), so a recording is compared piece by
// piece: each voiced piece of the reference must be found, in order, with a high
// normalised cross-correlation. Wrong rates or channel layouts find none.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace test_support {

namespace audio_match_detail {

inline double ncc_at(std::span<const float> signal, std::span<const float> reference, std::size_t lag) {
  double dot = 0.0, signal_energy = 0.0, reference_energy = 0.0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const double s = signal[lag + i], r = reference[i];
    dot += s * r;
    signal_energy += s * s;
    reference_energy += r * r;
  }
  if (signal_energy <= 0.0 || reference_energy <= 0.0) return 0.0;
  return dot / std::sqrt(signal_energy * reference_energy);
}

inline std::vector<float> average_down(std::span<const float> samples, std::size_t factor) {
  std::vector<float> out(samples.size() / factor);
  for (std::size_t i = 0; i < out.size(); ++i) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < factor; ++k) sum += samples[i * factor + k];
    out[i] = sum / static_cast<float>(factor);
  }
  return out;
}

inline double rms(std::span<const float> samples) {
  double energy = 0.0;
  for (float s : samples) energy += static_cast<double>(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(energy / static_cast<double>(samples.size()));
}

}  // namespace audio_match_detail

struct AudioMatch {
  std::size_t lag = 0;  // where the reference starts in the signal
  double score = 0.0;   // its normalised cross-correlation there
};

// The lag at or after `from` where `reference` matches `signal` best: a coarse
// search at a quarter of the rate, refined at the full rate.
inline AudioMatch best_match(std::span<const float> signal, std::span<const float> reference, std::size_t from = 0) {
  using namespace audio_match_detail;
  constexpr std::size_t kFactor = 4;
  if (reference.empty() || from > signal.size() || signal.size() - from < reference.size()) return {};
  const auto coarse_signal = average_down(signal.subspan(from), kFactor);
  const auto coarse_reference = average_down(reference, kFactor);
  std::size_t coarse_lag = 0;
  double coarse_best = -2.0;
  for (std::size_t lag = 0; lag + coarse_reference.size() <= coarse_signal.size(); ++lag) {
    const double score = ncc_at(coarse_signal, coarse_reference, lag);
    if (score > coarse_best) coarse_best = score, coarse_lag = lag;
  }
  const std::size_t centre = from + coarse_lag * kFactor;
  const std::size_t low = std::max(from, centre > 2 * kFactor ? centre - 2 * kFactor : 0);
  const std::size_t high = std::min(centre + 2 * kFactor, signal.size() - reference.size());
  AudioMatch best{.lag = low, .score = -2.0};
  for (std::size_t lag = low; lag <= high; ++lag) {
    const double score = ncc_at(signal, reference, lag);
    if (score > best.score) best = {.lag = lag, .score = score};
  }
  return best;
}

struct PieceMatches {
  std::size_t voiced = 0;  // pieces of the reference with speech in them
  std::size_t found = 0;   // of those, found in order at the score asked for
  // Where the reference would start in the signal, read off the first piece found
  // (negative when the capture began after the speech did).
  std::optional<std::ptrdiff_t> start;

  double share() const { return voiced == 0 ? 0.0 : static_cast<double>(found) / static_cast<double>(voiced); }
};

// Looks for the reference's voiced pieces (`piece` samples each, louder than a
// quarter of the whole reference's level) in `signal`, each at or after the last
// one found.
inline PieceMatches match_pieces(std::span<const float> signal, std::span<const float> reference,
                                 std::size_t piece = 3200, double min_score = 0.9) {
  using audio_match_detail::rms;
  PieceMatches result;
  const double level = rms(reference);
  std::size_t from = 0;
  for (std::size_t offset = 0; offset + piece <= reference.size(); offset += piece) {
    const auto part = reference.subspan(offset, piece);
    if (rms(part) < level / 4) continue;
    ++result.voiced;
    const auto match = best_match(signal, part, from);
    if (match.score < min_score) continue;
    ++result.found;
    if (!result.start) result.start = static_cast<std::ptrdiff_t>(match.lag) - static_cast<std::ptrdiff_t>(offset);
    from = match.lag + piece / 2;
  }
  return result;
}

}  // namespace test_support
