// Down-mix, chunking, tail and fallback rules of the 16 kHz resampler, and what
// the soxr filter does to tones below and above the new Nyquist frequency.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "audio/resample.hpp"
#include "support/log_capture.hpp"

namespace {

using audio::resample::ChunkResampler;
using audio::resample::to_16khz_mono;

std::vector<float> sine(double frequency, double rate, std::size_t count, double amplitude = 0.5) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

double rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Keeps every chunk it is given and answers one output sample per three inputs.
struct RecordingResampler final : ChunkResampler {
  std::vector<std::vector<float>>* chunks;
  explicit RecordingResampler(std::vector<std::vector<float>>* c) : chunks(c) {}
  std::size_t chunk_frames() const override { return 1024; }
  std::expected<void, std::string> process(std::span<const float> chunk, std::vector<float>& out) override {
    chunks->emplace_back(chunk.begin(), chunk.end());
    for (std::size_t i = 0; i < chunk.size(); i += 3) out.push_back(chunk[i]);
    return {};
  }
};

struct FailingRun final : ChunkResampler {
  std::size_t chunk_frames() const override { return 1024; }
  std::expected<void, std::string> process(std::span<const float>, std::vector<float>& out) override {
    out.push_back(42.0f);  // partial output must not leak into the result
    return std::unexpected(std::string("run broke"));
  }
};

TEST(Resample, SameRateOnlyDownMixes) {
  struct Case {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {{0.1f, -0.2f, 0.3f}, 1, {0.1f, -0.2f, 0.3f}},
      {{0.2f, 0.4f, -1.0f, 1.0f, 0.7f}, 2, {0.3f, 0.0f}},  // odd trailing sample dropped
      {{0.3f, 0.6f, 0.9f}, 3, {0.6f}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    auto out = to_16khz_mono(c.in, c.channels, 16000, 16000);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]);
  }
}

TEST(Resample, EmptyInputGivesEmptyResultWithoutLogging) {
  test_support::LogCapture logs;
  EXPECT_TRUE(to_16khz_mono({}, 1, 44100, 16000).empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Resample, LastPartialChunkIsPaddedAndTrimmed) {
  std::vector<std::vector<float>> chunks;
  auto factory = [&](std::uint32_t, std::uint32_t, std::size_t frames, std::size_t sub_chunks)
      -> std::expected<std::unique_ptr<ChunkResampler>, std::string> {
    EXPECT_EQ(frames, 1024u);
    EXPECT_EQ(sub_chunks, 2u);
    return std::make_unique<RecordingResampler>(&chunks);
  };
  std::vector<float> in(1500);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 1.0f + static_cast<float>(i);
  auto out = to_16khz_mono(in, 1, 48000, 16000, factory);

  ASSERT_EQ(chunks.size(), 2u);
  for (std::size_t i = 0; i < 1024; ++i) EXPECT_EQ(chunks[1][i], i < 476 ? in[1024 + i] : 0.0f);
  // 342 outputs of the full chunk, then floor(476 x 16000 / 48000) = 158 of the 342 of the padded one.
  EXPECT_EQ(out.size(), 342u + 158u);
}

TEST(Resample, RealResamplerKeepsLengthWithinOneChunk) {
  auto out = to_16khz_mono(sine(440, 48000, 1500), 1, 48000, 16000);
  // soxr holds back about 30 ms while it fills its first block, so the padded chunk
  // yields the kept 158 and the first chunk little or nothing.
  EXPECT_LE(out.size(), 342u + 158u);
  EXPECT_GE(out.size(), 158u);
}

TEST(Resample, FallbackDecimatesByIndexRule) {
  test_support::LogCapture logs;
  auto broken = [](std::uint32_t, std::uint32_t, std::size_t, std::size_t)
      -> std::expected<std::unique_ptr<ChunkResampler>, std::string> { return std::unexpected(std::string("boom")); };
  std::vector<float> in(9600);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / 9600.0f;
  auto out = to_16khz_mono(in, 1, 48000, 16000, broken);
  ASSERT_EQ(out.size(), 3200u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[3 * i]);

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, common::log::Level::Error);
  EXPECT_EQ(lines[0].target, "tallowmere_lib::audio::resample");
  EXPECT_EQ(lines[0].message, "resampling failed, falling back to decimation: failed to create resampler: boom");
}

TEST(Resample, FallbackIndexIsTheTruncatedProductOverTheOutputRate) {
  // At rates whose ratio has no exact double, i x (input / output) can land just
  // below a whole position that i x input / output reaches exactly (53,535 Hz at
  // i = 9,600: 32,121 exactly, not 32,120).
  std::vector<float> in(40000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  for (std::uint32_t rate : {53535u, 91945u, 44100u, 22050u}) {
    SCOPED_TRACE(rate);
    auto out = audio::resample::decimate(in, rate, 16000);
    const auto m = static_cast<std::size_t>(16000.0 * static_cast<double>(in.size()) / rate);
    ASSERT_EQ(out.size(), m);
    for (std::size_t i = 0; i < m; ++i) {
      const auto index = static_cast<std::size_t>(static_cast<double>(i) * rate / 16000.0);
      ASSERT_EQ(out[i], in[std::min(index, in.size() - 1)]) << "i = " << i;
    }
  }
  EXPECT_EQ(audio::resample::decimate(in, 53535, 16000)[9600], 32121.0f);
}

TEST(Resample, FailedRunDiscardsPartialOutputAndUpsamplesByRepeating) {
  test_support::LogCapture logs;
  auto failing = [](std::uint32_t, std::uint32_t, std::size_t, std::size_t)
      -> std::expected<std::unique_ptr<ChunkResampler>, std::string> { return std::make_unique<FailingRun>(); };
  // Stereo at 8 kHz: down-mixed to 0.5, 1.5, 2.5, then each repeated twice at 16 kHz.
  auto out = to_16khz_mono(std::vector<float>{0, 1, 1, 2, 2, 3}, 2, 8000, 16000, failing);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, 1.5f, 1.5f, 2.5f, 2.5f}));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, "resampling failed, falling back to decimation: resample failed: run broke");
}

TEST(Resample, SineKeepsFrequencyAndLevel) {
  auto out = to_16khz_mono(sine(1000, 48000, 48000), 1, 48000, 16000);
  ASSERT_GT(out.size(), 15000u);
  // Skip the filter's start-up and the trimmed tail.
  std::span<const float> middle(out.data() + 2000, 12000);
  const double level_db = 20 * std::log10(rms(middle) / (0.5 / std::sqrt(2.0)));
  EXPECT_LT(std::abs(level_db), 0.1) << level_db;
  // 1 kHz at 16 kHz crosses zero upwards every 16 samples.
  int crossings = 0;
  for (std::size_t i = 1; i < middle.size(); ++i) crossings += middle[i - 1] < 0 && middle[i] >= 0;
  EXPECT_NEAR(crossings, 750, 1);
}

TEST(Resample, ToneAboveNewNyquistIsRemoved) {
  auto out = to_16khz_mono(sine(10000, 48000, 48000), 1, 48000, 16000);
  std::span<const float> middle(out.data() + 2000, 12000);
  const double level_db = 20 * std::log10(rms(middle) / (0.5 / std::sqrt(2.0)));
  EXPECT_LT(level_db, -90.0) << level_db;
}

TEST(Resample, StreamingResamplerFeedsChunkByChunk) {
  auto resampler = audio::resample::make_fft_resampler(44100, 16000, 1024, 2);
  ASSERT_TRUE(resampler) << resampler.error();
  std::vector<float> out;
  auto tone = sine(500, 44100, 1024 * 20);
  for (std::size_t i = 0; i < 20; ++i) {
    ASSERT_TRUE((*resampler)->process(std::span<const float>(tone).subspan(i * 1024, 1024), out));
  }
  // 20 chunks give about 20 x 1024 x 16000 / 44100 = 7430 samples, less what soxr
  // still holds back (about 30 ms).
  EXPECT_GT(out.size(), 7430u - 800u);
  EXPECT_LE(out.size(), 7431u);
  EXPECT_FALSE(audio::resample::make_fft_resampler(0, 16000, 1024, 2));
}

}  // namespace
