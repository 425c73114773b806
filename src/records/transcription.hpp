// What a speech engine is and what passes in and out of one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio/contract.hpp"
#include "common/json.hpp"

namespace records {

enum class EngineKind { Whisper, AppleSpeech };

inline constexpr std::array<common::json::EnumText<EngineKind>, 2> kEngineKindTexts{{
    {EngineKind::Whisper, "whisper"},
    {EngineKind::AppleSpeech, "apple_speech"},
}};

// "whisper", "apple_speech": what sessions and the settings store.
std::string_view to_text(EngineKind kind);
// "Whisper", "Apple SpeechAnalyzer": the export formats' form.
std::string_view display_label(EngineKind kind);
std::optional<EngineKind> engine_kind_from_text(std::string_view text);

void to_json(common::json::Json& json, EngineKind kind);
std::expected<EngineKind, std::string> read_json(const common::json::Json& json, std::type_identity<EngineKind>);

using audio::contract::AudioInput;
using audio::contract::AudioSource;

struct TranscriptionRequest {
  AudioInput audio;
  std::optional<std::string> language;  // absent: the engine detects it
  AudioSource source = AudioSource::Mic;
};

struct TranscriptSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  AudioSource source = AudioSource::Mic;
  std::optional<float> confidence;
  std::optional<std::string> speaker_label;  // set by the capture merge: "You", "Others", "File"
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptSegment> segments;
  std::optional<std::string> detected_language;
  std::optional<float> detection_confidence;
  EngineKind engine = EngineKind::Whisper;
};

struct TranscribeError {
  enum class Kind { EngineNotAvailable, UnsupportedLanguage, TranscriptionFailed, Cancelled };
  Kind kind = Kind::TranscriptionFailed;
  std::string detail;  // empty for Cancelled

  static TranscribeError engine_not_available(std::string detail) { return {Kind::EngineNotAvailable, std::move(detail)}; }
  static TranscribeError unsupported_language(std::string detail) { return {Kind::UnsupportedLanguage, std::move(detail)}; }
  static TranscribeError transcription_failed(std::string detail) { return {Kind::TranscriptionFailed, std::move(detail)}; }
  static TranscribeError cancelled() { return {Kind::Cancelled, {}}; }

  // "engine not available: {}", "unsupported language: {}", "transcription failed: {}", "cancelled"
  std::string to_string() const;
  bool operator==(const TranscribeError&) const = default;
};

// A speech engine: Whisper models or the speech-recognition program.
class TranscribeEngine {
 public:
  virtual ~TranscribeEngine() = default;

  // Blocks the calling thread for the whole run.
  virtual std::expected<TranscriptionResult, TranscribeError> transcribe(TranscriptionRequest request) = 0;
  virtual EngineKind engine_kind() const = 0;
  virtual bool is_available() = 0;
  // Texts the recogniser should favour (the vocabulary's corrections).
  virtual void set_bias_terms(std::vector<std::string> terms) = 0;
  // Whether progress and partial-text observers run during the following runs.
  virtual void set_observers_muted(bool /*muted*/) {}
};

void to_json(common::json::Json& json, const TranscriptSegment& segment);
void to_json(common::json::Json& json, const TranscriptionResult& result);

std::expected<TranscriptionRequest, std::string> read_json(const common::json::Json& json,
                                                           std::type_identity<TranscriptionRequest>);

}  // namespace records
