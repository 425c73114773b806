// Language routing over any speech engine: one run, a fallback run, or two probes.
#include "pipeline/language_routing.hpp"

#include <cmath>
#include <utility>

#include "pipeline/text.hpp"

namespace pipeline::language_routing {
namespace {

using records::TranscriptionRequest;
using Outcome = std::expected<TranscriptionResult, TranscribeError>;

Outcome run(TranscribeEngine& engine, AudioInput audio, std::optional<std::string> language, AudioSource source) {
  return engine.transcribe(TranscriptionRequest{std::move(audio), std::move(language), source});
}

// Zero or one candidate: a single run, no routing.
Outcome run_single(TranscribeEngine& engine, AudioInput audio, std::span<const std::string> candidates,
                   AudioSource source) {
  // Without a candidate the language stays unset and the request names none.
  std::optional<std::string> language;
  if (!candidates.empty()) language = candidates.front();
  return run(engine, std::move(audio), std::move(language), source);
}

// Both runs with the observers muted; they are unmuted again whatever happens.
std::expected<std::pair<TranscriptionResult, TranscriptionResult>, TranscribeError> run_muted_pair(
    TranscribeEngine& engine, AudioInput audio, const std::string& primary, const std::string& secondary,
    AudioSource source) {
  // The guard below unmutes on each way out, including the early return after a failed first run.
  // It sets the flag to false instead of restoring an earlier value, so a caller that had muted
  // the observers itself finds them unmuted.
  engine.set_observers_muted(true);
  struct Unmute {
    TranscribeEngine& engine;
    ~Unmute() { engine.set_observers_muted(false); }
  } unmute{engine};
  // The first run gets a copy because the second still needs the samples; the second may then take
  // the original.
  auto first = run(engine, audio, primary, source);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = run(engine, std::move(audio), secondary, source);
  if (!second) return std::unexpected(std::move(second.error()));
  return std::pair{std::move(*first), std::move(*second)};
}

}  // namespace

bool is_language_mismatch(const TranscriptionResult& result, std::string_view expected_language) {
  if (!result.detected_language) return false;
  // Both codes are reduced first, so only a difference that survives base_language_code counts as
  // a mismatch.
  return base_language_code(*result.detected_language) != base_language_code(expected_language);
}

// Mismatches decide before confidence does. If only one result came back in its expected language,
// that one wins; if neither did, the primary is kept. Confidence and letter counts matter only
// when neither result is a mismatch.
bool prefers_secondary(const TranscriptionResult& primary_result, const TranscriptionResult& secondary_result,
                       std::string_view primary_language, std::string_view secondary_language) {
  bool secondary_mismatch = is_language_mismatch(secondary_result, secondary_language);
  if (is_language_mismatch(primary_result, primary_language)) return !secondary_mismatch;
  if (secondary_mismatch) return false;
  // The comparison is made in 32-bit floats, margin included.
  float primary_confidence = primary_result.detection_confidence.value_or(0.0f);
  float secondary_confidence = secondary_result.detection_confidence.value_or(0.0f);
  // With 0.90 against 0.95 the gap of 0.05 exceeds the 0.02 margin and the higher value wins; 0.90
  // against 0.91 falls through to the letter counts. A missing confidence counts as 0, so two
  // missing ones also fall through.
  if (std::fabs(primary_confidence - secondary_confidence) > kConfidenceMargin) {
    return secondary_confidence > primary_confidence;
  }
  // The comparison is strict: equal counts keep the primary.
  return text::count_alphabetic(secondary_result.text) > text::count_alphabetic(primary_result.text);
}

Outcome transcribe_with_language_routing(TranscribeEngine& engine, AudioInput audio,
                                         std::span<const std::string> candidates, AudioSource source) {
  if (candidates.size() < 2) return run_single(engine, std::move(audio), candidates, source);
  const std::string& primary = candidates[0];
  const std::string& secondary = candidates[1];
  // The copy has to be taken before the first run, which consumes the audio.
  AudioInput retry = audio;
  auto first = run(engine, std::move(audio), primary, source);
  if (!first) return first;
  if (!is_language_mismatch(*first, primary)) return first;
  auto second = run(engine, std::move(retry), secondary, source);
  // A failed second run is reported as the error; the first transcript is not used in its place.
  if (!second) return second;
  // Neither language fitted, so the primary's transcript stands.
  if (is_language_mismatch(*second, secondary)) return first;
  return second;
}

Outcome transcribe_with_prefix_routing(TranscribeEngine& engine, AudioInput audio,
                                       std::span<const std::string> candidates, AudioSource source) {
  if (candidates.size() < 2) return run_single(engine, std::move(audio), candidates, source);
  const std::string& primary = candidates[0];
  const std::string& secondary = candidates[1];

  // Audio of exactly kProbeSamples takes the short path below. The probe's fixed duration matches
  // its length at 16,000 samples per second: 2,880,000 / 16,000 = 180 s.
  if (audio.samples.size() > kProbeSamples) {
    AudioInput probe{std::vector<float>(audio.samples.begin(), audio.samples.begin() + kProbeSamples),
                     kProbeDurationMs};
    auto probes = run_muted_pair(engine, std::move(probe), primary, secondary, source);
    if (!probes) return std::unexpected(std::move(probes.error()));
    const std::string& chosen =
        prefers_secondary(probes->first, probes->second, primary, secondary) ? secondary : primary;
    // The probe transcripts only served the choice and are dropped. The guard in run_muted_pair
    // has already gone, so the observers see this run, and its result is not checked for a
    // mismatch again.
    return run(engine, std::move(audio), chosen, source);
  }

  // Short audio was transcribed whole by both muted runs, so the better result is returned as it
  // is and the observers see no run at all.
  auto results = run_muted_pair(engine, std::move(audio), primary, secondary, source);
  if (!results) return std::unexpected(std::move(results.error()));
  if (prefers_secondary(results->first, results->second, primary, secondary)) return std::move(results->second);
  return std::move(results->first);
}

}  // namespace pipeline::language_routing
