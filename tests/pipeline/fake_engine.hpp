// A scripted speech engine that records every run it is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "records/transcription.hpp"

namespace pipeline_test {

using records::TranscribeError;
using records::TranscriptionRequest;
using records::TranscriptionResult;
using Outcome = std::expected<TranscriptionResult, TranscribeError>;

// One call as the engine saw it. Defaulted equality covers the five fields, so a test can compare
// the whole run list with an expected one and so check order, language, length and muting at once.
struct RecordedRun {
  std::optional<std::string> language;
  std::size_t sample_count = 0;
  std::optional<std::uint64_t> duration_ms;
  bool muted = false;
  audio::contract::AudioSource source = audio::contract::AudioSource::Mic;
  bool operator==(const RecordedRun&) const = default;
};

// Answers runs in order from `outcomes`; once they run out every run fails.
class FakeEngine final : public records::TranscribeEngine {
 public:
  // The outcomes are copied into a deque because runs take them from the front. With the default
  // empty script the first run already fails.
  explicit FakeEngine(std::vector<Outcome> outcomes = {}, bool available = true)
      : outcomes_(outcomes.begin(), outcomes.end()), available_(available) {}

  Outcome transcribe(TranscriptionRequest request) override {
    // Recorded before the script is consulted, so a failing run counts too. The muted flag is
    // copied as it stands at this moment; unmuting later does not change the entry.
    runs.push_back({request.language, request.audio.samples.size(), request.audio.duration_ms, muted,
                    request.source});
    if (outcomes_.empty()) return std::unexpected(TranscribeError::transcription_failed("no scripted outcome"));
    // Moved out before pop_front destroys the element; front() needs the emptiness check above.
    Outcome next = std::move(outcomes_.front());
    outcomes_.pop_front();
    return next;
  }
  records::EngineKind engine_kind() const override { return records::EngineKind::AppleSpeech; }
  bool is_available() override {
    ++availability_checks;
    return available_;
  }
  void set_bias_terms(std::vector<std::string> terms) override { bias_terms = std::move(terms); }
  void set_observers_muted(bool value) override { muted = value; }

  std::vector<RecordedRun> runs;
  std::vector<std::string> bias_terms;
  bool muted = false;
  int availability_checks = 0;

 private:
  std::deque<Outcome> outcomes_;
  bool available_;
};

inline TranscriptionResult detected(std::string text, std::optional<std::string> language,
                                    std::optional<float> confidence = std::nullopt) {
  TranscriptionResult result;
  result.text = std::move(text);
  result.detected_language = std::move(language);
  result.detection_confidence = confidence;
  result.engine = records::EngineKind::AppleSpeech;
  return result;
}

inline audio::contract::AudioInput silence(std::size_t samples) {
  // Whole milliseconds, rounded down: 16000 samples give 1000, and both 2'880'000 and 2'880'001
  // give 180'000.
  return audio::contract::AudioInput{std::vector<float>(samples, 0.0f), samples * 1000 / 16000};
}

}  // namespace pipeline_test
