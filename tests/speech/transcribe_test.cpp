// Recognition through the speech program: real speech, silence and synthetic speech.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "speech_fixtures.hpp"

namespace {

// The parsed output of one run. Segments are kept apart from the result so that expect_well_formed
// can compare the two.
struct Lines {
  std::vector<common::json::Json> segments;  // the segment events' segments
  common::json::Json duration;
  common::json::Json result;
};

// Reads the event lines, checking that the duration comes first and the result last.
Lines read_lines(const std::string& out) {
  Lines lines;
  std::size_t index = 0;
  std::vector<std::string> texts;
  // All lines are collected before any is parsed, because the check of the last line needs their
  // number. The text is copied, since the view is only handed over for the call.
  common::process::LineSplitter splitter([&](std::string_view line) { texts.emplace_back(line); });
  splitter.feed(out);
  splitter.finish();
  for (const auto& text : texts) {
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed) continue;
    const std::string type = (*parsed)["type"];
    // Position and type are checked together. If the output is a single line, this check and the
    // next both apply to it, so one of them must fail.
    if (index == 0) {
      EXPECT_EQ(type, "duration");
    }
    if (index + 1 == texts.size()) {
      EXPECT_EQ(type, "result");
    }
    if (type == "duration") lines.duration = *parsed;
    if (type == "segment") lines.segments.push_back((*parsed)["segment"]);
    if (type == "result") lines.result = *parsed;
    ++index;
  }
  return lines;
}

// Segments in order, not overlapping, each inside the file, and the same in the
// segment lines as in the result.
void expect_well_formed(const Lines& lines, std::uint64_t duration_ms) {
  // A fatal failure here leaves only this function and not the test that called it. It is needed
  // because the lines below index into the result.
  ASSERT_TRUE(lines.result.is_object());
  // Callers pass the number of samples divided by 16, as whole milliseconds rounded down, which is
  // how the program reports the duration.
  EXPECT_EQ(lines.duration["ms"].get<std::uint64_t>(), duration_ms);
  const auto& segments = lines.result["segments"];
  // The loop uses one index for both lists, so their sizes must agree first.
  ASSERT_EQ(segments.size(), lines.segments.size());
  std::uint64_t previous_end = 0;
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i], lines.segments[i]);
    const auto start = segments[i]["startMs"].get<std::uint64_t>();
    const auto end = segments[i]["endMs"].get<std::uint64_t>();
    // A segment may start exactly where the previous one ended but not before, and each must last
    // at least a millisecond. For the single recording this means 0 <= 460 < 2120 <= 2786.
    EXPECT_LE(previous_end, start);
    EXPECT_LT(start, end);
    EXPECT_LE(end, duration_ms);
    EXPECT_FALSE(segments[i].contains("confidence"));
    previous_end = end;
    // The full text must be the segment texts joined by single spaces, with none at either end. No
    // segments give an empty text.
    if (i > 0) joined += " ";
    joined += segments[i]["text"].get<std::string>();
  }
  EXPECT_EQ(lines.result["text"], joined);
}

}  // namespace

TEST(SpeechTranscribe, RecognisesTheRecordingWithTimesInsideIt) {
  auto samples = speech_test::go_forward_samples();
  auto path = speech_test::write_f32("go.f32", samples);
  auto out = speech_test::run_program({"transcribe", path.string()});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.stderr_text, "");
  auto lines = read_lines(out.stdout_text);
  expect_well_formed(lines, samples.size() / 16);
  EXPECT_EQ(lines.result["text"], "go forward ten meters");
  EXPECT_EQ(lines.result["detectedLanguage"], "en");
  EXPECT_GT(lines.result["detectionConfidence"].get<double>(), 0.5);
}

TEST(SpeechTranscribe, UtterancesAfterAPauseKeepTheirPlaceInTheFile) {
  // The recording, four seconds of silence, the recording again: the second
  // utterance must be timed from the start of the file, not of its utterance.
  auto once = speech_test::go_forward_samples();
  std::vector<float> samples = once;
  // 64000 zeros are four seconds at 16 kHz, a pause long enough that two utterances are expected.
  samples.insert(samples.end(), 64000, 0.0f);
  samples.insert(samples.end(), once.begin(), once.end());
  auto path = speech_test::write_f32("twice.f32", samples);
  auto out = speech_test::run_program({"transcribe", path.string(), "en"});
  EXPECT_EQ(out.status.code, 0);
  auto lines = read_lines(out.stdout_text);
  expect_well_formed(lines, samples.size() / 16);
  // The lines below read the second segment, so the test must stop if it is absent.
  ASSERT_EQ(lines.segments.size(), 2u);
  EXPECT_EQ(lines.segments[1]["text"], "go forward ten meters");
  const auto first_start = lines.segments[0]["startMs"].get<std::uint64_t>();
  const auto second_start = lines.segments[1]["startMs"].get<std::uint64_t>();
  // The second copy begins after the recording and the pause, 2786 + 4000 = 6786 ms into the file.
  // With a first start at 460 ms, the second is expected near 7246 ms. The limit of 100 ms allows
  // for small shifts, while a time counted from the start of the utterance would be off by
  // seconds.
  const std::uint64_t offset_ms = (once.size() + 64000) / 16;
  EXPECT_NEAR(static_cast<double>(second_start), static_cast<double>(first_start + offset_ms), 100.0);
  EXPECT_EQ(lines.result["text"], "go forward ten meters go forward ten meters");
}

TEST(SpeechTranscribe, SilenceGivesAnEmptyResult) {
  // 80000 samples are the 5000 ms expected below. Silence yields no segment line, but the closing
  // result line must still come.
  auto path = speech_test::write_f32("silence.f32", std::vector<float>(5 * 16000, 0.0f));
  auto out = speech_test::run_program({"transcribe", path.string()});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.stdout_text, "{\"type\":\"duration\",\"ms\":5000}\n{\"type\":\"result\",\"text\":\"\",\"segments\":[]}\n");
  EXPECT_EQ(out.stderr_text, "");
}

TEST(SpeechTranscribe, SyntheticSpeechGivesOrderedSegments) {
  auto wav = speech_test::work_dir() / "espeak.wav";
  // The synthesiser writes a WAV at a rate of its own choosing, so the second command converts it
  // to what transcribe reads: mono 16 kHz floats without a header, taken from ffmpeg's standard
  // output.
  auto spoken = common::process::run({"espeak-ng", "-v", "en-us", "-s", "140", "-w", wav.string(),
                                      "Hello there. The weather is nice today. We will go for a walk in the park, "
                                      "and then we will have dinner at home."});
  ASSERT_TRUE(spoken && spoken->status.success());
  auto converted = common::process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", wav.string(),
                                         "-ac", "1", "-ar", "16000", "-f", "f32le", "pipe:1"});
  ASSERT_TRUE(converted && converted->status.success());
  auto path = speech_test::write_bytes("espeak.f32", converted->stdout_text);
  auto out = speech_test::run_program({"transcribe", path.string(), "en-US"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.stderr_text, "");
  auto lines = read_lines(out.stdout_text);
  // Dividing by 4 turns bytes into samples, and by 16 samples into milliseconds: 64000 bytes are
  // 1000 ms.
  expect_well_formed(lines, converted->stdout_text.size() / 4 / 16);
  // The words recognised from a synthetic voice are not pinned. Three sentences must only give
  // some text, cut into two segments or more.
  EXPECT_FALSE(lines.result["text"].get<std::string>().empty());
  EXPECT_GE(lines.segments.size(), 2u);
}
