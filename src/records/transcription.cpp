// Texts and JSON forms of the transcription records.
#include "records/transcription.hpp"

namespace records {

namespace json = common::json;

// Gives engine kinds and transcription errors their texts, writes segments and results as JSON,
// and reads a transcription request from JSON. Stored engine texts come from kEngineKindTexts in
// both directions, while display labels and error messages are spelled out here. The request
// reader checks its fields in turn and returns the first error.
std::string_view to_text(EngineKind kind) { return json::enum_text(kind, kEngineKindTexts); }

std::string_view display_label(EngineKind kind) {
  // Any kind other than Whisper gets the second label, so a new EngineKind must be handled here;
  // the compiler will not point to it.
  return kind == EngineKind::Whisper ? "Whisper" : "Apple SpeechAnalyzer";
}

std::optional<EngineKind> engine_kind_from_text(std::string_view text) {
  return json::enum_from_text(text, kEngineKindTexts);
}

void to_json(json::Json& out, EngineKind kind) { out = std::string(to_text(kind)); }

std::expected<EngineKind, std::string> read_json(const json::Json& value, std::type_identity<EngineKind>) {
  return json::decode_enum(value, kEngineKindTexts, "enum EngineKind");
}

std::string TranscribeError::to_string() const {
  // For example, UnsupportedLanguage with detail "xx" gives "unsupported language: xx".
  switch (kind) {
    case Kind::EngineNotAvailable:
      return "engine not available: " + detail;
    case Kind::UnsupportedLanguage:
      return "unsupported language: " + detail;
    case Kind::TranscriptionFailed:
      return "transcription failed: " + detail;
    case Kind::Cancelled:
      // The detail is left out even if one is set, although operator== still compares it.
      return "cancelled";
  }
  return {};
}

void to_json(json::Json& out, const TranscriptSegment& segment) {
  out = json::Json::object();
  out["startMs"] = segment.start_ms;
  out["endMs"] = segment.end_ms;
  out["text"] = segment.text;
  out["source"] = std::string(audio::contract::to_text(segment.source));
  out["confidence"] = json::from_optional(segment.confidence);
  out["speakerLabel"] = json::from_optional(segment.speaker_label);
}

void to_json(json::Json& out, const TranscriptionResult& result) {
  out = json::Json::object();
  out["text"] = result.text;
  json::Json segments = json::Json::array();
  // Segments keep the order of the result; a result without segments writes [].
  for (const auto& segment : result.segments) segments.push_back(segment);
  out["segments"] = std::move(segments);
  out["detectedLanguage"] = json::from_optional(result.detected_language);
  out["detectionConfidence"] = json::from_optional(result.detection_confidence);
  out["engine"] = std::string(to_text(result.engine));
}

std::expected<TranscriptionRequest, std::string> read_json(const json::Json& value,
                                                           std::type_identity<TranscriptionRequest>) {
  auto reader = json::RecordReader::open(value, "struct TranscriptionRequest", {"audio", "language", "source"});
  if (!reader) return std::unexpected(reader.error());
  auto audio = reader->required<AudioInput>("audio");
  if (!audio) return std::unexpected(audio.error());
  // An absent language is a valid request and stays empty in the result; only a value that cannot
  // be read as text is an error.
  auto language = reader->optional<std::string>("language");
  if (!language) return std::unexpected(language.error());
  auto source = reader->required<AudioSource>("source");
  if (!source) return std::unexpected(source.error());
  // Audio and language are moved out of their expected wrappers, which are not used again.
  return TranscriptionRequest{std::move(*audio), std::move(*language), *source};
}

}  // namespace records
