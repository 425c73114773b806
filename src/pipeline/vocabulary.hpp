// The user's vocabulary: bias terms for the engines and replacements in transcripts.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "records/transcription.hpp"
#include "settings/settings.hpp"

namespace pipeline::vocabulary {

// The trimmed, non-empty `to` texts, each once, in first-seen order.
std::vector<std::string> bias_terms(std::span<const settings::VocabularyEntry> entries);

// Replaces every `from` by its `to` in the text and in each segment, entry after
// entry, exactly and case-sensitively, also inside longer words.
void apply_vocabulary(records::TranscriptionResult& result,
                      std::span<const settings::VocabularyEntry> entries);

}  // namespace pipeline::vocabulary
