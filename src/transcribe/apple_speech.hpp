// The client of the speech-recognition program: the speech engine that runs its
// "transcribe" command, its status and language queries, and where the program lives.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "records/transcription.hpp"

namespace transcribe::apple {

// Callbacks a run reports to while the program works; both optional.
struct AppleStreamHooks {
  // Fraction of the audio recognised so far, 0.0 to 1.0.
  std::shared_ptr<std::function<void(float)>> progress;
  // The trimmed text of each final segment, never empty.
  std::shared_ptr<std::function<void(const std::string&)>> partial;
};

// The answer of "status".
struct AppleSpeechStatus {
  bool available = false;
  std::string status;
  std::optional<std::string> locale;
  std::optional<std::string> reason;
};

struct AppleTranscriptSegment {
  std::uint64_t start_ms = 0;  // "startMs"
  std::uint64_t end_ms = 0;    // "endMs"
  std::string text;
  std::optional<float> confidence;
};

// The final result of a run.
struct AppleTranscriptionResponse {
  std::string text;
  std::vector<AppleTranscriptSegment> segments;
  std::optional<std::string> detected_language;   // "detectedLanguage"
  std::optional<float> detection_confidence;      // "detectionConfidence"
};

// One line of the "transcribe" stream, told apart by its "type".
struct AppleDurationEvent {
  std::uint64_t ms = 0;
};
struct AppleSegmentEvent {
  AppleTranscriptSegment segment;
};
using AppleStreamEvent = std::variant<AppleDurationEvent, AppleSegmentEvent, AppleTranscriptionResponse>;

std::expected<AppleSpeechStatus, std::string> read_json(const common::json::Json& json,
                                                        std::type_identity<AppleSpeechStatus>);
std::expected<AppleTranscriptSegment, std::string> read_json(const common::json::Json& json,
                                                             std::type_identity<AppleTranscriptSegment>);
std::expected<AppleTranscriptionResponse, std::string> read_json(const common::json::Json& json,
                                                                 std::type_identity<AppleTranscriptionResponse>);
std::expected<AppleStreamEvent, std::string> read_json(const common::json::Json& json,
                                                       std::type_identity<AppleStreamEvent>);

// The speech engine backed by the program; built per use, needs no lock. Every run
// starts one child process and removes its temporary sample file before returning.
class AppleSpeechEngine : public records::TranscribeEngine {
 public:
  std::vector<std::string> bias_terms;  // handed to the program as contextual strings
  AppleStreamHooks hooks;
  bool observers_muted = false;  // while true, runs attach no callbacks
  // Asked before a run and while the program works (at least every 50 ms): true ends
  // the program (terminated, killed after a short grace) and the run fails as
  // cancelled. Not muted by `observers_muted`.
  std::function<bool()> abort;

  std::expected<records::TranscriptionResult, records::TranscribeError> transcribe(
      records::TranscriptionRequest request) override;
  records::EngineKind engine_kind() const override { return records::EngineKind::AppleSpeech; }
  bool is_available() override;
  void set_bias_terms(std::vector<std::string> terms) override { bias_terms = std::move(terms); }
  void set_observers_muted(bool muted) override { observers_muted = muted; }

  // The run against a given program; `transcribe` locates the program first.
  std::expected<records::TranscriptionResult, records::TranscribeError> transcribe_with(
      const std::filesystem::path& program, const records::TranscriptionRequest& request) const;
};

// The program next to the running executable, or why it cannot be found.
std::expected<std::filesystem::path, std::string> helper_path();

// The failure text of a run, from its standard error.
std::string helper_stderr(std::string_view bytes);

// The folder of the recogniser's models, as the program reads it: TALLOWMERE_SPEECH_MODEL_DIR, else
// the distribution's PocketSphinx models.
std::filesystem::path speech_model_root();

// The program's "status" answer. An answer is kept per program and locale and reused for as long as
// nothing it depends on has changed (the program's file, the models folder and the model folders in
// it), so polling the status starts no program; a failed query is never kept.
std::expected<AppleSpeechStatus, std::string> apple_speech_status(const std::optional<std::string>& locale);
std::expected<AppleSpeechStatus, std::string> apple_speech_status_with(const std::filesystem::path& program,
                                                                       const std::optional<std::string>& locale);
bool is_apple_speech_available();
std::string apple_speech_unavailable_reason();
// The reason a status query gives for the engine being unavailable.
std::string unavailable_reason(const std::expected<AppleSpeechStatus, std::string>& status);
// Lower-case base language codes in first-seen order; empty on any failure.
std::vector<std::string> supported_languages();
std::vector<std::string> supported_languages_with(const std::filesystem::path& program);

}  // namespace transcribe::apple
