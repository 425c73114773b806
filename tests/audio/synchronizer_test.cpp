// Alignment of capture tracks by their start times.
#include <gtest/gtest.h>

#include "audio/synchronizer.hpp"

namespace {

using namespace std::chrono_literals;
using audio::contract::AudioInput;
using audio::contract::AudioSource;
using audio::synchronizer::CapturedSourceAudio;
using audio::synchronizer::synchronize_sources;

// Feeds pairs of tracks with chosen start times to the synchronizer and checks how much silence
// lands in front of the later one. Samples of 1.0 make the padding's zeros easy to tell from
// audio. The remaining tests cover inputs that must pass through unchanged and the padding helper
// alone.
const common::time::TimePoint kTen = *common::time::parse_rfc3339("2025-01-01T10:00:00Z");

AudioInput ones(std::size_t count) { return *AudioInput::from_16khz_mono(std::vector<float>(count, 1.0f)); }

TEST(Synchronizer, PadsTracksThatStartedClearlyLater) {
  struct Case {
    const char* name;
    std::optional<common::time::TimePoint> mic;
    std::optional<common::time::TimePoint> system;
    std::size_t mic_padding;
    std::size_t system_padding;
  };
  // At 16 kHz one millisecond is 16 samples, so 450 ms gives 450 x 16 = 7200 zeros. Padding begins
  // above 200 ms: exactly 200 gives none, 201 gives 201 x 16 = 3216, and 200,999 us truncates to
  // 200. A missing start gets no padding and is not used as the reference for the other track.
  const Case cases[] = {
      {"150 ms apart", kTen, kTen + 150ms, 0, 0},
      {"450 ms apart", kTen, kTen + 450ms, 0, 7200},
      {"system first", kTen + 1200ms, kTen, 19200, 0},
      {"exactly 200 ms", kTen, kTen + 200ms, 0, 0},
      {"201 ms", kTen, kTen + 201ms, 0, 3216},
      {"sub-millisecond truncated", kTen, kTen + 200999us, 0, 0},
      {"mic without a start counts as offset 0", std::nullopt, kTen + 500ms, 0, 0},
      {"system without a start counts as offset 0", kTen, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CapturedSourceAudio> sources;
    sources.push_back({ones(16000), c.mic, AudioSource::Mic});
    // Half as long as the mic track, so the size checks also show that tracks are not evened out
    // at the end.
    sources.push_back({ones(8000), c.system, AudioSource::System});
    auto result = synchronize_sources(std::move(sources));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2u);
    const auto& mic = (*result)[0];
    const auto& system = (*result)[1];
    EXPECT_EQ(mic.source, AudioSource::Mic);
    EXPECT_EQ(system.source, AudioSource::System);
    ASSERT_EQ(mic.audio.samples.size(), 16000 + c.mic_padding);
    ASSERT_EQ(system.audio.samples.size(), 8000 + c.system_padding);
    EXPECT_EQ(mic.audio.duration_ms, (16000 + c.mic_padding) * 1000 / 16000);
    // Whole milliseconds, rounded down: with 3216 zeros, 11216 x 1000 / 16000 = 701.
    EXPECT_EQ(system.audio.duration_ms, (8000 + c.system_padding) * 1000 / 16000);
    for (std::size_t i = 0; i < c.system_padding; ++i) ASSERT_EQ(system.audio.samples[i], 0.0f);
    // The first original sample must follow directly after the zeros.
    EXPECT_EQ(system.audio.samples[c.system_padding], 1.0f);
  }
}

TEST(Synchronizer, EmptyAndSingleSources) {
  auto empty = synchronize_sources({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  std::vector<CapturedSourceAudio> single;
  // A duration that is not the samples' own shows the audio passes through untouched.
  single.push_back({AudioInput{std::vector<float>(10, 0.5f), 7}, kTen, AudioSource::Mic});
  auto result = synchronize_sources(std::move(single));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].audio.samples.size(), 10u);
  EXPECT_EQ((*result)[0].audio.duration_ms, 7u);
}

TEST(Synchronizer, PadLeadingSilence) {
  // 16 samples are 1 ms; 3 ms more adds 48, giving 64 samples and 4 ms.
  auto padded = audio::synchronizer::pad_leading_silence(ones(16), 3);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->samples.size(), 64u);
  EXPECT_EQ(padded->duration_ms, 4u);
  // One sample cannot last 99 ms, so keeping that number shows zero padding does not recompute the
  // duration.
  auto unchanged = audio::synchronizer::pad_leading_silence(AudioInput{{0.1f}, 99}, 0);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->duration_ms, 99u);
}

}  // namespace
