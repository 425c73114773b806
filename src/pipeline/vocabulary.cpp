// Bias terms and replacements from the vocabulary list.
#include "pipeline/vocabulary.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace pipeline::vocabulary {
namespace {

// `from` must not be empty: an empty match would never move `start` forward and the loop would not
// end. The search goes on behind each match in the unchanged original, so inserted text is not
// searched again and replacing "a" by "aa" ends normally.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
    out.append(text, start, found - start);
    out += to;
    start = found + from.size();
  }
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

void replace_each(std::string& text, std::span<const settings::VocabularyEntry* const> entries) {
  // Later entries see the output of earlier ones: "a" to "b" followed by "b" to "c" turns "a" into
  // "c", so the list's order matters.
  for (const auto* entry : entries) replace_all(text, entry->from, entry->to);
}

}  // namespace

std::vector<std::string> bias_terms(std::span<const settings::VocabularyEntry> entries) {
  std::vector<std::string> terms;
  for (const auto& entry : entries) {
    std::string term(common::utf8::trim(entry.to));
    if (term.empty() || std::ranges::find(terms, term) != terms.end()) continue;
    terms.push_back(std::move(term));
  }
  return terms;
}

void apply_vocabulary(records::TranscriptionResult& result,
                      std::span<const settings::VocabularyEntry> entries) {
  std::vector<const settings::VocabularyEntry*> active;
  for (const auto& entry : entries) {
    // This keeps replace_all's precondition. The pointers borrow from `entries` and live only for
    // this call.
    if (!entry.from.empty()) active.push_back(&entry);
  }
  if (active.empty()) return;
  replace_each(result.text, active);
  // Each segment is handled alone, so a phrase split across two segments can be replaced in the
  // full text but not in the segments.
  for (auto& segment : result.segments) replace_each(segment.text, active);
}

}  // namespace pipeline::vocabulary
