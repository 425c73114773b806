// The speech program's "decode": media files made by ffmpeg, read back as mono 16 kHz floats.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "speech_fixtures.hpp"
#include "support/referring_media.hpp"

namespace {

// Root mean square of the samples from `from` up to but not including `to`. The caller must make
// sure that `to` is at most the size, as the loop has no bounds check, and that the range is not
// empty, which would divide zero by zero. Each sample is widened first, so the products and the
// sum are in double.
double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double{samples[i]} * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace

TEST(SpeechDecode, OneSecondOfEachFormatGivesOneSecondOfSamples) {
  // The 44.1 kHz source makes the program resample to reach 16000 samples for the second.
  const std::string tone = "sine=frequency=440:duration=1:sample_rate=44100";
  // ffmpeg picks the container from the extension in name, so the name is part of the test. The
  // rows with "-ac 2" also make the program mix two channels down to one.
  struct Fixture {
    std::string name;
    std::vector<std::string> arguments;
  };
  const std::vector<Fixture> fixtures = {
      {"tone.mp3", {"-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "libmp3lame"}},
      // At 48 kHz the encoder's last frame pads less than 2% of a second.
      {"tone.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=48000", "-c:a", "aac"}},
      {"tone.flac", {"-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "flac"}},
      {"tone.aiff", {"-f", "lavfi", "-i", tone}},
  };
  for (const auto& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    auto path = speech_test::make_with_ffmpeg(fixture.name, fixture.arguments);
    auto out = speech_test::run_program({"decode", path.string()});
    EXPECT_EQ(out.status.code, 0);
    EXPECT_EQ(out.stderr_text, "");
    // A remainder would mean that the output ended in the middle of a float.
    EXPECT_EQ(out.stdout_text.size() % 4, 0u);
    const double samples = static_cast<double>(out.stdout_text.size()) / 4;
    // The 2% tolerance is 320 samples, which leaves room for the padding that lossy encoders add.
    EXPECT_NEAR(samples, 16000.0, 16000.0 * 0.02);
    auto decoded = speech_test::read_f32(out.stdout_text);
    // rms() reads up to sample 12000, so a shorter output skips it. Such an output has already
    // failed the length check above.
    if (decoded.size() > 12000) {
      // The right length alone would also fit pure silence. The window runs from 125 ms to 750 ms
      // and so keeps away from both ends, where padding may lie.
      EXPECT_GT(rms(decoded, 2000, 12000), 0.05);
    }
  }
}

TEST(SpeechDecode, AllAudioTracksOfAVideoAreMixed) {
  // lavfi tones have an amplitude of 1/8 (RMS 0.088).
  // Two audio tracks, each sounding in one half of the second only, beside a video
  // track: both halves must sound in the one channel that comes out.
  auto path = speech_test::make_with_ffmpeg(
      "two-tracks.mov",
      {"-f", "lavfi", "-i", "color=c=black:s=64x64:d=1", "-f", "lavfi", "-i",
       "sine=frequency=440:duration=1:sample_rate=48000,volume='if(lt(t,0.5),1,0)':eval=frame", "-f", "lavfi", "-i",
       "sine=frequency=1000:duration=1:sample_rate=48000,volume='if(lt(t,0.5),0,1)':eval=frame", "-map", "0",
       "-map", "1", "-map", "2", "-c:v", "libx264", "-c:a", "aac", "-shortest"});
  auto out = speech_test::run_program({"decode", path.string()});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.stderr_text, "");
  auto decoded = speech_test::read_f32(out.stdout_text);
  EXPECT_NEAR(static_cast<double>(decoded.size()), 16000.0, 16000.0 * 0.02);
  // The second window below ends at sample 15000, so a shorter output has to stop the test here.
  ASSERT_GT(decoded.size(), 15000u);
  // The tracks change over at sample 8000, and both windows stay 1000 samples away from it. Taking
  // only one track would leave one window almost silent. Averaging the two would halve 0.088 to
  // 0.044, which is also below the limit.
  EXPECT_GT(rms(decoded, 1000, 7000), 0.05);
  EXPECT_GT(rms(decoded, 9000, 15000), 0.05);
}

TEST(SpeechDecode, ATruncatedFileGivesItsSamplesThenOneErrorLine) {
  // With faststart the index of the file stands at its front and survives the cut. At the end of
  // the file it would be cut off, and no samples could be decoded before the error.
  auto whole = speech_test::make_with_ffmpeg(
      "whole.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=48000", "-c:a", "aac",
                    "-movflags", "+faststart"});
  auto bytes = common::files::read_all(whole);
  ASSERT_TRUE(bytes);
  auto cut = speech_test::write_bytes("cut.m4a", bytes->substr(0, bytes->size() * 2 / 3));
  auto out = speech_test::run_program({"decode", cut.string()});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.stdout_text.size() % 4, 0u);
  // Two thirds of a two-second file must give more than half a second of samples but less than the
  // full 32000.
  EXPECT_GT(out.stdout_text.size(), 4u * 8000);
  EXPECT_LT(out.stdout_text.size(), 4u * 32000);
  EXPECT_TRUE(out.stderr_text.starts_with("Could not decode the media file: ")) << out.stderr_text;
  // The first newline is also the last character, so the message is exactly one line. An empty
  // text is caught by the check of the prefix above.
  EXPECT_EQ(out.stderr_text.find('\n'), out.stderr_text.size() - 1) << out.stderr_text;
}

// The file itself is a valid video, so the failure must come from the absent track, and nothing
// may reach the standard output before it.
TEST(SpeechDecode, AVideoWithoutSoundHasNoAudioTrack) {
  auto path = speech_test::make_with_ffmpeg("silent.mov", {"-f", "lavfi", "-i", "color=c=black:s=64x64:d=1", "-c:v",
                                                           "libx264"});
  auto out = speech_test::run_program({"decode", path.string()});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, "Could not decode the media file: no audio track in file\n");
}

// "decode" reads only the file it is given, whatever its name: a playlist, manifest or
// list fails, naming its format, before any file it names is opened; an image is no
// media either. Nothing reaches standard output.
TEST(SpeechDecode, AFileThatNamesOtherFilesIsRefusedUnread) {
  const auto folder = speech_test::work_dir() / "referring";
  const auto files = test_support::make_referring_files(folder);
  test_support::OpenWatch watch(folder / "elsewhere");
  const std::vector<std::pair<std::string, std::string>> formats{
      {"hls", "hls"}, {"dash", "dash"}, {"concat", "concat"}, {"frames", "concat"}, {"image", "png_pipe"}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.what);
    std::string format;
    for (const auto& [stem, name] : formats) {
      if (file.path.stem() == stem) format = name;
    }
    auto out = speech_test::run_program({"decode", file.path.string()});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_EQ(out.stderr_text,
              "Could not decode the media file: unsupported media format: " + format +
                  " (only MP4, MOV, M4A, MP3, AAC, CAF, FLAC, AIFF, Ogg, Opus, MKV, WebM and WAV files are read)\n");
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
  }
}
