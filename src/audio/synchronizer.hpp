// Alignment of the microphone and system tracks of a capture on one time line:
// the earliest start is time zero, later tracks gain leading silence.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "audio/contract.hpp"
#include "common/time.hpp"

namespace audio::synchronizer {

struct CapturedSourceAudio {
  contract::AudioInput audio;
  std::optional<common::time::TimePoint> started_at;
  contract::AudioSource source = contract::AudioSource::Mic;
};

struct SynchronizedSourceAudio {
  contract::AudioInput audio;
  contract::AudioSource source = contract::AudioSource::Mic;
};

// Offsets up to this many milliseconds leave a track as it is.
inline constexpr std::int64_t kAlignmentToleranceMs = 200;

// The tracks in the same order, each padded by its start's distance from the
// earliest start. A track without a start time counts as starting at offset 0.
std::expected<std::vector<SynchronizedSourceAudio>, contract::CaptureError> synchronize_sources(
    std::vector<CapturedSourceAudio> sources);

// `audio` with offset_ms x 16 zero samples in front (offset 0: unchanged).
std::expected<contract::AudioInput, contract::CaptureError> pad_leading_silence(contract::AudioInput audio,
                                                                               std::uint64_t offset_ms);

}  // namespace audio::synchronizer
