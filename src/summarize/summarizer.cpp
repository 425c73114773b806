// The two stages of a summary. Every limit counts Unicode scalar values, never bytes.
#include "summarize/summarizer.hpp"

#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace summarize {
namespace {

namespace utf8 = common::utf8;
using summarize::SummarizeError;

// Builds a speaker transcript from segments and reduces it to a summary in two stages. generate
// cuts the transcript into sections, extracts notes from each in turn and pools them, then filters
// the pool and condenses it into a digest for one synthesis run. Title and summary come from that
// last run, while the topics, decisions and action items returned are the filtered notes
// themselves. The first run that fails ends the whole request, without a partial summary.
struct SpeakerBlock {
  std::uint64_t start_ms = 0;
  std::string speaker;
  std::string text;
};

// Spots topics that merely name a speaker. Blank, "You" and "Others" must match in their exact
// case, "speaker" in any ASCII case. "Speaker 2" and "you" do not match and stay topics.
bool is_speaker_label(std::string_view label) {
  label = utf8::trim(label);
  if (label.empty() || label == "You" || label == "Others") return true;
  return common::strings::ascii_lower(label) == "speaker";
}

// Lines at "\n" (a "\r" before it goes too), lines longer than a section cut into
// section-sized pieces.
std::vector<std::string_view> pieces_of(std::string_view text) {
  // These are views into the text, not copies, so the caller's text has to outlive them.
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : end - pos);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    // Cutting by scalar values never splits a UTF-8 character. A line of 4,000 gives pieces of
    // 1,800, 1,800 and 400, and a line of exactly 1,800 stays whole. The piece's size() below is
    // in bytes, as remove_prefix needs.
    while (utf8::count_scalars(line) > kSectionSize) {
      std::string_view piece = utf8::prefix(line, kSectionSize);
      pieces.push_back(piece);
      line.remove_prefix(piece.size());
    }
    pieces.push_back(line);
    if (last) break;
    pos = end + 1;
  }
  return pieces;
}

}  // namespace

std::string format_transcript(const std::vector<records::Segment>& segments) {
  std::vector<SpeakerBlock> blocks;
  for (const auto& segment : segments) {
    std::string_view text = utf8::trim(segment.text);
    if (text.empty()) continue;
    // Segments without a label all count as the same speaker, so they can merge with each other.
    std::string_view speaker = segment.speaker_label ? std::string_view(*segment.speaker_label) : kDefaultSpeaker;
    if (!blocks.empty()) {
      // Only the latest block can take the segment, so speakers A, B, A give three blocks even
      // within a few seconds.
      SpeakerBlock& block = blocks.back();
      // Measured from the block's first segment, so a long monologue still breaks into lines.
      const std::uint64_t after = segment.start_ms > block.start_ms ? segment.start_ms - block.start_ms : 0;
      // The window is exclusive: for a block that began at 10,000 ms, a segment at 39,999 joins
      // and one at 40,000 opens a new block. A segment that starts before its block counts as 0 ms
      // after it and joins as well.
      if (block.speaker == speaker && after < kMergeWindowMs) {
        block.text.append(" ").append(text);
        continue;
      }
    }
    blocks.push_back(SpeakerBlock{segment.start_ms, std::string(speaker), std::string(text)});
  }
  std::string out;
  for (const auto& block : blocks) {
    if (!out.empty()) out += '\n';
    out.append(block.speaker).append(": ").append(block.text);
  }
  return out;
}

std::vector<std::string> split_sections(std::string_view transcript) {
  std::vector<std::string> sections;
  std::string current;
  std::size_t current_length = 0;
  for (std::string_view piece : pieces_of(transcript)) {
    const std::size_t piece_length = utf8::count_scalars(piece);
    // This also holds while only empty lines have been seen, so empty lines at the start of a
    // section are dropped.
    if (current.empty()) {
      current = piece;
      current_length = piece_length;
    } else if (current_length + piece_length < kSectionSize) {
      // The strict comparison above leaves room for this newline: 1,000 plus 799 makes exactly
      // 1,800 with it, while 1,000 plus 800 starts a new section.
      current.append("\n").append(piece);
      current_length += 1 + piece_length;
    } else {
      sections.push_back(std::move(current));
      current = piece;
      current_length = piece_length;
    }
  }
  if (!current.empty()) sections.push_back(std::move(current));
  return sections;
}

apple_llm::SectionExtract filter_notes(apple_llm::SectionExtract notes) {
  std::vector<records::Topic> kept;
  for (auto& topic : notes.topics) {
    // Counts the topics kept, not those seen, so rejected ones do not use up a place.
    if (kept.size() == kTopicCap) break;
    if (is_speaker_label(topic.topic)) continue;
    // Overlong notes drop the whole topic instead of being shortened; exactly 400 still passes.
    if (utf8::count_scalars(topic.notes) > kNotesLimit) continue;
    kept.push_back(std::move(topic));
  }
  notes.topics = std::move(kept);
  // The cap keeps the earliest entries. Since generate appends in section order, the end of a long
  // transcript loses its decisions and action items first.
  if (notes.decisions.size() > kDecisionCap) notes.decisions.resize(kDecisionCap);
  if (notes.action_items.size() > kActionItemCap) notes.action_items.resize(kActionItemCap);
  return notes;
}

std::string build_digest(const apple_llm::SectionExtract& notes) {
  std::vector<std::string> lines;
  for (const auto& topic : notes.topics) {
    std::string_view text = utf8::trim(topic.notes);
    std::string cut(text);
    // Notes of more than 100 become their first 100 and an ellipsis. Only the digest is shortened;
    // the topic itself keeps its full notes.
    if (utf8::count_scalars(text) > kNoteCut) cut = std::string(utf8::prefix(text, kNoteCut)) + "\u2026";
    lines.push_back("- " + topic.topic + ": " + cut);
  }
  // Decisions come after all topics, so they are the first to go when the digest fills up. Action
  // items are not put in at all.
  for (const auto& decision : notes.decisions) lines.push_back("- decision: " + decision);

  std::string digest;
  std::size_t digest_length = 0;
  for (const auto& line : lines) {
    const std::size_t line_length = utf8::count_scalars(line);
    // The first line that does not fit ends the digest; no shorter later line is tried.
    if (digest_length + line_length >= kDigestLimit) break;
    // The check above does not count this newline, but being strict it leaves room for one: after
    // 1,000, a line of 999 still fits and brings the digest to 2,000.
    if (!digest.empty()) {
      digest += '\n';
      ++digest_length;
    }
    digest += line;
    digest_length += line_length;
  }
  return digest;
}

std::expected<records::SummaryResult, SummarizeError> generate(std::string_view transcript,
                                                                const std::optional<std::string>& language) {
  // Trimming comes first, so a transcript of mere white space is reported as empty and no program
  // is started.
  transcript = utf8::trim(transcript);
  if (transcript.empty()) return std::unexpected(SummarizeError::empty_transcript());

  apple_llm::SectionExtract notes;
  for (const auto& section : split_sections(transcript)) {
    auto answer = apple_llm::run("extract", section, language);
    if (!answer) return std::unexpected(answer.error());
    auto extract = apple_llm::parse_answer<apple_llm::SectionExtract>(*answer);
    if (!extract) return std::unexpected(SummarizeError::failed("invalid extract response: " + extract.error()));
    for (auto& topic : extract->topics) notes.topics.push_back(std::move(topic));
    for (auto& decision : extract->decisions) notes.decisions.push_back(std::move(decision));
    for (auto& item : extract->action_items) notes.action_items.push_back(std::move(item));
  }
  // The caps are meant for the pooled notes, so this waits for the last section. It precedes the
  // digest so that synthesis sees no topic or decision that the result lacks.
  notes = filter_notes(std::move(notes));

  auto answer = apple_llm::run("synthesize", build_digest(notes), language);
  if (!answer) return std::unexpected(answer.error());
  auto overview = apple_llm::parse_answer<apple_llm::Overview>(*answer);
  if (!overview) return std::unexpected(SummarizeError::failed("invalid synthesize response: " + overview.error()));

  return records::SummaryResult{std::move(overview->title), std::move(overview->summary), std::move(notes.topics),
                                 std::move(notes.decisions), std::move(notes.action_items)};
}

std::expected<records::SummaryResult, SummarizeError> generate_from_segments(
    const std::vector<records::Segment>& segments, const std::optional<std::string>& language) {
  // The temporary transcript lives until the end of this full expression, so the view that
  // generate takes stays valid for the whole call.
  return generate(format_transcript(segments), language);
}

}  // namespace summarize
