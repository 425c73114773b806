// Dictation transcription through one engine, directly or with language routing.
#include "pipeline/orchestrator.hpp"

#include "pipeline/language_routing.hpp"
#include "pipeline/vocabulary.hpp"

namespace pipeline::orchestrator {
namespace {

using records::TranscribeError;
using records::TranscriptionResult;

// The common tail of both transcribe functions. An engine failure is wrapped with its cause kept.
// Otherwise the vocabulary is applied in place here, once, so the transcript that save_dictation
// later stores already holds the replaced words.
std::expected<DictationTranscript, PipelineError> finish(std::optional<std::uint64_t> duration_ms,
                                                         std::expected<TranscriptionResult, TranscribeError> outcome,
                                                         std::span<const settings::VocabularyEntry> vocabulary) {
  if (!outcome) return std::unexpected(PipelineError::transcription_failed(std::move(outcome.error())));
  vocabulary::apply_vocabulary(*outcome, vocabulary);
  return DictationTranscript{duration_ms, std::move(*outcome)};
}

}  // namespace

// `kind` decides which detail field is read; the other one is ignored, so an error should be built
// through the factory functions, which fill the matching field.
std::string PipelineError::to_string() const {
  switch (kind) {
    case Kind::EngineUnavailable:
      return "transcription engine is not available";
    case Kind::Transcription:
      return "transcription failed: " + transcription.to_string();
    case Kind::StorageFailed:
      return "session storage failed: " + storage;
  }
  // Reached only by a value outside the enumerators.
  return {};
}

std::expected<DictationTranscript, PipelineError> Pipeline::transcribe_dictation(
    records::TranscribeEngine& engine, audio::contract::AudioInput audio,
    std::optional<std::string> language, std::span<const settings::VocabularyEntry> vocabulary) {
  // An unavailable engine is reported as its own kind of error, before any audio is handed over,
  // so callers can tell it from a run that failed.
  if (!engine.is_available()) return std::unexpected(PipelineError::engine_unavailable());
  // The duration is read before the audio is moved into the request. It describes the recording
  // that came in and is passed on even when it is absent.
  auto duration_ms = audio.duration_ms;
  auto outcome = engine.transcribe({std::move(audio), std::move(language), audio::contract::AudioSource::Mic});
  return finish(duration_ms, std::move(outcome), vocabulary);
}

std::expected<DictationTranscript, PipelineError> Pipeline::transcribe_dictation_routed(
    records::TranscribeEngine& engine, audio::contract::AudioInput audio,
    std::span<const std::string> candidates, std::span<const settings::VocabularyEntry> vocabulary) {
  if (!engine.is_available()) return std::unexpected(PipelineError::engine_unavailable());
  auto duration_ms = audio.duration_ms;
  // With fewer than two candidates this is a single run, like transcribe_dictation. With two or
  // more, a language mismatch on the first leads to a second run, so the call may take two
  // transcriptions. Vocabulary is applied only to the result that routing settled on, so
  // replacements cannot influence the choice of language.
  auto outcome = language_routing::transcribe_with_language_routing(engine, std::move(audio), candidates,
                                                                     audio::contract::AudioSource::Mic);
  return finish(duration_ms, std::move(outcome), vocabulary);
}

std::expected<SavedDictation, PipelineError> Pipeline::save_dictation(history::HistoryStore& store,
                                                                     const DictationTranscript& transcript) {
  // The transcript is only borrowed, so after a storage failure the caller still holds it and can
  // try again or show the text.
  auto session = store.save_transcription_result(transcript.result, records::SessionMode::Dictation,
                                                 transcript.duration_ms, std::nullopt);
  if (!session) return std::unexpected(PipelineError::storage_failed(std::move(session.error())));
  // The text is copied from the transcript, not read back from the stored session.
  return SavedDictation{std::move(*session), transcript.result.text};
}

}  // namespace pipeline::orchestrator
