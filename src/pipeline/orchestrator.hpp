// The steps of a dictation: check the engine, transcribe, apply the vocabulary, store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "history/history_store.hpp"
#include "records/session.hpp"
#include "records/transcription.hpp"
#include "settings/settings.hpp"

namespace pipeline::orchestrator {

struct PipelineError {
  enum class Kind { EngineUnavailable, Transcription, StorageFailed };
  Kind kind = Kind::EngineUnavailable;
  records::TranscribeError transcription;  // for Transcription
  std::string storage;                                   // for StorageFailed

  static PipelineError engine_unavailable() { return {Kind::EngineUnavailable, {}, {}}; }
  static PipelineError transcription_failed(records::TranscribeError error) {
    return {Kind::Transcription, std::move(error), {}};
  }
  static PipelineError storage_failed(std::string detail) { return {Kind::StorageFailed, {}, std::move(detail)}; }

  // "transcription engine is not available", "transcription failed: {}", "session storage failed: {}"
  std::string to_string() const;
  bool operator==(const PipelineError&) const = default;
};

struct DictationTranscript {
  std::optional<std::uint64_t> duration_ms;
  records::TranscriptionResult result;  // vocabulary already applied
};

struct SavedDictation {
  records::Session session;
  std::string text;
};

// Operations only; the caller holds whatever lock the engine or the store needs.
struct Pipeline {
  // The caller has set the engine's bias terms.
  static std::expected<DictationTranscript, PipelineError> transcribe_dictation(
      records::TranscribeEngine& engine, audio::contract::AudioInput audio,
      std::optional<std::string> language, std::span<const settings::VocabularyEntry> vocabulary);

  // As transcribe_dictation, with language routing over the candidates.
  static std::expected<DictationTranscript, PipelineError> transcribe_dictation_routed(
      records::TranscribeEngine& engine, audio::contract::AudioInput audio,
      std::span<const std::string> candidates, std::span<const settings::VocabularyEntry> vocabulary);

  // Stores the transcript as a dictation session; the caller holds the store's lock.
  static std::expected<SavedDictation, PipelineError> save_dictation(history::HistoryStore& store,
                                                                     const DictationTranscript& transcript);
};

}  // namespace pipeline::orchestrator
