// Turning a session's segments into a speaker transcript, and a transcript into a summary
// through the language-model program (one extraction per section, then one synthesis).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/session.hpp"
#include "records/summary.hpp"
#include "summarize/apple_llm.hpp"
#include "summarize/error.hpp"

namespace summarize {

// Limits, in Unicode scalar values where they measure text.
inline constexpr std::string_view kDefaultSpeaker = "Speaker";
inline constexpr std::uint64_t kMergeWindowMs = 30'000;
inline constexpr std::size_t kSectionSize = 1'800;
inline constexpr std::size_t kNotesLimit = 400;
inline constexpr std::size_t kTopicCap = 14;
inline constexpr std::size_t kDecisionCap = 10;
inline constexpr std::size_t kActionItemCap = 12;
inline constexpr std::size_t kNoteCut = 100;
inline constexpr std::size_t kDigestLimit = 2'000;

// One "speaker: text" line per block of speech; blank segments are skipped.
std::string format_transcript(const std::vector<records::Segment>& segments);

// The transcript cut into sections of at most kSectionSize characters, whole lines kept together.
std::vector<std::string> split_sections(std::string_view transcript);

// The extracted notes after the speaker-label filter, the notes limit and the caps.
apple_llm::SectionExtract filter_notes(apple_llm::SectionExtract notes);

// The topics and decisions condensed into at most kDigestLimit characters.
std::string build_digest(const apple_llm::SectionExtract& notes);

// Summarises a transcript; `language` is handed to every run of the program.
std::expected<records::SummaryResult, summarize::SummarizeError> generate(std::string_view transcript,
                                                                          const std::optional<std::string>& language);

// format_transcript, then generate.
std::expected<records::SummaryResult, summarize::SummarizeError> generate_from_segments(
    const std::vector<records::Segment>& segments, const std::optional<std::string>& language);

}  // namespace summarize
