// Labelling and merging the two transcripts of a capture.
#include <gtest/gtest.h>

#include "pipeline/merge.hpp"

namespace merge = pipeline::merge;
using audio::contract::AudioSource;
using records::TranscriptionResult;
using records::TranscriptSegment;

namespace {

// Every segment made here lasts 100 ms, so the order a test sees depends on start and source
// alone. No speaker label is set, which lets the tests see where a label comes from.
TranscriptSegment seg(std::uint64_t start, std::string text, AudioSource source = AudioSource::Mic) {
  return TranscriptSegment{.start_ms = start, .end_ms = start + 100, .text = std::move(text), .source = source};
}

// The result text is "ignored", which matches no segment text. If it turned up in a merged text,
// the merge would have read the result's own text instead of its segments.
TranscriptionResult with_segments(std::vector<TranscriptSegment> segments, records::EngineKind engine = records::EngineKind::Whisper) {
  TranscriptionResult result;
  result.text = "ignored";
  result.segments = std::move(segments);
  result.detected_language = "en";
  result.detection_confidence = 0.9f;
  result.engine = engine;
  return result;
}

}  // namespace

TEST(CaptureMerge, LabelsSegmentsOrSynthesisesOne) {
  // seg gives both segments the Mic source, so finding System afterwards shows that labelling
  // overwrites the source as well as adding the speaker.
  auto labelled = merge::label_capture_result(with_segments({seg(0, "a"), seg(10, "b")}), AudioSource::System);
  for (const auto& segment : labelled.segments) {
    EXPECT_EQ(segment.source, AudioSource::System);
    EXPECT_EQ(segment.speaker_label, "Others");
  }
  EXPECT_EQ(labelled.text, "ignored");
  EXPECT_EQ(labelled.detected_language, "en");

  // With text but no segments, one segment is made from 0 to 0 ms. It keeps the text untrimmed and
  // leaves the confidence unset.
  TranscriptionResult text_only;
  text_only.text = "  hello  ";
  auto synthesised = merge::label_capture_result(text_only, AudioSource::Mic);
  ASSERT_EQ(synthesised.segments.size(), 1u);
  const auto& only = synthesised.segments[0];
  EXPECT_EQ(only.start_ms, 0u);
  EXPECT_EQ(only.end_ms, 0u);
  EXPECT_EQ(only.text, "  hello  ");
  EXPECT_EQ(only.speaker_label, "You");
  EXPECT_EQ(only.source, AudioSource::Mic);
  EXPECT_FALSE(only.confidence);

  // Text of whitespace alone makes no segment, so a silent track adds nothing to a merge.
  TranscriptionResult blank;
  blank.text = " \n ";
  EXPECT_TRUE(merge::label_capture_result(blank, AudioSource::File).segments.empty());
  EXPECT_EQ(merge::speaker_label(AudioSource::File), "File");
}

TEST(CaptureMerge, OrdersByStartThenSourceAndWritesSpeakerLines) {
  auto mic = merge::label_capture_result(
      with_segments({seg(0, "hello"), seg(600, "mic at 600"), seg(1000, "mic at 1000"), seg(1000, "  ")}),
      AudioSource::Mic);
  // The system segments are handed over as 1000, 500, 800, so the expected order can only come
  // from sorting.
  auto system = merge::label_capture_result(
      with_segments({seg(1000, "sys at 1000"), seg(500, "sys at 500"), seg(800, "  spaced words \n")},
                    records::EngineKind::AppleSpeech),
      AudioSource::System);
  auto merged = merge::merge_capture_results(mic, system);
  std::vector<std::string> order;
  for (const auto& segment : merged.segments) order.push_back(segment.text);
  // At 1000 ms both tracks have segments, and the mic ones come first. The blank segment stays in
  // the list although it gets no line in the text below.
  EXPECT_EQ(order, (std::vector<std::string>{"hello", "sys at 500", "mic at 600", "  spaced words \n", "mic at 1000",
                                             "  ", "sys at 1000"}));
  // Trimming applies only to the written lines: "  spaced words \n" loses its spaces here but
  // keeps them in its segment.
  EXPECT_EQ(merged.text,
            "You: hello\nOthers: sys at 500\nYou: mic at 600\nOthers: spaced words\nYou: mic at 1000\n"
            "Others: sys at 1000");
  // Both inputs say "en" at 0.9, yet the merged result carries neither. The engine is the mic's,
  // the system track having come from AppleSpeech.
  EXPECT_FALSE(merged.detected_language);
  EXPECT_FALSE(merged.detection_confidence);
  EXPECT_EQ(merged.engine, records::EngineKind::Whisper);
}

TEST(CaptureMerge, UnlabelledSegmentsUseTheirSourceAndNothingGivesEmptyText) {
  // The System segment sits in the first, microphone argument and has no label. It is still
  // written as "Others", so the name follows the segment's source and not its argument position.
  auto merged = merge::merge_capture_results(with_segments({seg(5, "x", AudioSource::System)}), with_segments({}));
  EXPECT_EQ(merged.text, "Others: x");
  EXPECT_EQ(merge::merge_capture_results(with_segments({}), with_segments({})).text, "");
}
