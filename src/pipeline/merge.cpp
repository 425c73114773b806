// Speaker labels and the time-ordered merge of a capture's two transcripts.
#include "pipeline/merge.hpp"

#include <algorithm>
#include <string>

#include "common/utf8.hpp"

namespace pipeline::merge {

using audio::contract::AudioSource;
using records::TranscriptionResult;
using records::TranscriptSegment;

std::string_view speaker_label(AudioSource source) {
  switch (source) {
    case AudioSource::Mic:
      return "You";
    case AudioSource::System:
      return "Others";
    case AudioSource::File:
      return "File";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets a
  // compiler point out an enumerator added later.
  return "File";
}

TranscriptionResult label_capture_result(TranscriptionResult result, AudioSource source) {
  std::string label(speaker_label(source));
  if (!result.segments.empty()) {
    // A source or label that a segment already carries is overwritten.
    for (auto& segment : result.segments) {
      segment.source = source;
      segment.speaker_label = label;
    }
  } else if (!common::utf8::trim(result.text).empty()) {
    // Blank text adds no segment. The new one has no real times, so its start of 0 places it at
    // the front of a later merge.
    result.segments.push_back(TranscriptSegment{
        .start_ms = 0, .end_ms = 0, .text = result.text, .source = source, .confidence = std::nullopt,
        .speaker_label = label});
  }
  return result;
}

// Only the segments are read, not the two `text` fields. A result with text but no segments would
// therefore add nothing, which is why label_capture_result should run on both first.
TranscriptionResult merge_capture_results(TranscriptionResult mic, TranscriptionResult system) {
  std::vector<TranscriptSegment> segments = std::move(mic.segments);
  segments.insert(segments.end(), std::make_move_iterator(system.segments.begin()),
                  std::make_move_iterator(system.segments.end()));
  // The enum's order is mic, system, file: the tie-break order wanted here.
  std::ranges::stable_sort(segments, [](const TranscriptSegment& a, const TranscriptSegment& b) {
    // A system segment at 500 ms precedes a microphone one at 800 ms; if both start at 500 ms, the
    // microphone's comes first. Equal source and start keep their incoming order.
    if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
    return static_cast<int>(a.source) < static_cast<int>(b.source);
  });

  std::string text;
  for (const auto& segment : segments) {
    std::string_view line = common::utf8::trim(segment.text);
    // Blank segments get no line in the text but stay in the segment list. "Hi" from the
    // microphone followed by "Hello" from the system gives "You: Hi", a line break and "Others:
    // Hello".
    if (line.empty()) continue;
    if (!text.empty()) text += '\n';
    text += segment.speaker_label ? std::string_view(*segment.speaker_label) : speaker_label(segment.source);
    text += ": ";
    text += line;
  }
  return TranscriptionResult{.text = std::move(text),
                             .segments = std::move(segments),
                             .detected_language = std::nullopt,
                             .detection_confidence = std::nullopt,
                             .engine = mic.engine};
}

}  // namespace pipeline::merge
