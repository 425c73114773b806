// Why summarising a transcript failed, with the text the user is shown.
#pragma once

#include <string>

namespace summarize {

struct SummarizeError {
  enum class Kind { Unavailable, EmptyTranscript, Failed };
  Kind kind = Kind::Failed;
  // The display text of Unavailable and Failed; unused for EmptyTranscript.
  std::string text;

  static SummarizeError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
  static SummarizeError empty_transcript() { return {Kind::EmptyTranscript, {}}; }
  static SummarizeError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  bool operator==(const SummarizeError&) const = default;
};

inline std::string to_string(const SummarizeError& error) {
  return error.kind == SummarizeError::Kind::EmptyTranscript ? std::string("Transcript is empty.") : error.text;
}

}  // namespace summarize
