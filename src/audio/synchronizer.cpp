// Leading-silence alignment of capture tracks by their start times.
#include "audio/synchronizer.hpp"

#include <algorithm>

namespace audio::synchronizer {

// Puts the tracks of one capture on a shared time line by prepending zero samples.
// synchronize_sources first scans for the earliest start, then measures every track against it and
// passes those beyond the tolerance to pad_leading_silence. Audio is moved out of the sources as
// the loop goes, and the first padding error discards the whole result.
std::expected<contract::AudioInput, contract::CaptureError> pad_leading_silence(contract::AudioInput audio,
                                                                               std::uint64_t offset_ms) {
  if (offset_ms == 0) return audio;
  const std::uint64_t padding = offset_ms * (contract::kSampleRate / 1000);
  std::vector<float> samples;
  samples.reserve(padding + audio.samples.size());
  samples.assign(padding, 0.0f);
  samples.insert(samples.end(), audio.samples.begin(), audio.samples.end());
  return contract::AudioInput::from_16khz_mono(std::move(samples));
}

std::expected<std::vector<SynchronizedSourceAudio>, contract::CaptureError> synchronize_sources(
    std::vector<CapturedSourceAudio> sources) {
  std::vector<SynchronizedSourceAudio> out;
  out.reserve(sources.size());
  // Sources without a start time are taken as starting at the earliest timed start
  // (offset 0), rather than dropping every track of the capture.
  std::optional<common::time::TimePoint> earliest;
  for (const auto& source : sources) {
    if (source.started_at && (!earliest || *source.started_at < *earliest)) earliest = source.started_at;
  }
  for (auto& source : sources) {
    std::int64_t offset_ms = 0;
    if (source.started_at && earliest) {
      offset_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*source.started_at - *earliest).count();
    }
    // `earliest` is the minimum, so the offset is never negative and the cast to unsigned below
    // keeps its value. At 200 ms a track passes unchanged; at 201 ms it gains 3,216 zeros (201 x
    // 16).
    if (offset_ms <= kAlignmentToleranceMs) {
      out.push_back({std::move(source.audio), source.source});
      continue;
    }
    auto padded = pad_leading_silence(std::move(source.audio), static_cast<std::uint64_t>(offset_ms));
    if (!padded) return std::unexpected(padded.error());
    out.push_back({std::move(*padded), source.source});
  }
  return out;
}

}  // namespace audio::synchronizer
