// The local Whisper recogniser: whisper.cpp over one model file, with Silero
// voice-activity detection when its model file is present.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/transcription.hpp"

struct whisper_context;
struct whisper_context_params;
struct whisper_full_params;

namespace transcribe::engine {

// The caller's callbacks for the next runs; an empty one is absent. They run on
// the transcribing thread, inside the run, while the caller holds the transcriber
// lock: they must not take it.
struct TranscriptionHooks {
  std::function<bool()> abort;            // true stops the run
  std::function<void(float)> progress;    // 0.0 to 1.0
  std::function<void(const std::string&)> segment;  // each new segment's text, trimmed, never empty
};

// One kept segment of a run.
struct WhisperSegment {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;

  bool operator==(const WhisperSegment&) const = default;
};

struct WhisperRun {
  std::string text;
  std::vector<WhisperSegment> segments;
};

// The engine's own error.
struct TranscribeError {
  enum class Kind { ModelNotFound, ContextFailed, TranscriptionFailed, Cancelled };
  Kind kind = Kind::TranscriptionFailed;
  std::string detail;

  static TranscribeError model_not_found(const std::filesystem::path& path) { return {Kind::ModelNotFound, path.string()}; }
  static TranscribeError context_failed(std::string detail) { return {Kind::ContextFailed, std::move(detail)}; }
  static TranscribeError transcription_failed(std::string detail) { return {Kind::TranscriptionFailed, std::move(detail)}; }
  // A run stopped by the abort hook.
  static TranscribeError cancelled() { return {Kind::Cancelled, {}}; }

  // "model file not found at {}", "whisper context error: {}",
  // "transcription failed: {}", "cancelled"
  std::string to_string() const;
  bool operator==(const TranscribeError&) const = default;
};

// The few whisper.cpp calls the engine makes, behind a seam so tests can read back
// the parameters and play the library's side of the callbacks. Calls on a context
// read its default state, where whisper_full leaves its results.
class WhisperLibrary {
 public:
  virtual ~WhisperLibrary() = default;
  // Why the file at `path` must not be given to init_from_file; nothing when it may.
  virtual std::expected<void, std::string> check_model_file(const std::filesystem::path& path) = 0;
  virtual whisper_context* init_from_file(const char* path, const whisper_context_params& params) = 0;
  virtual void free(whisper_context* context) = 0;
  virtual int model_ftype(whisper_context* context) = 0;
  // Whether a Silero model file loads.
  virtual bool vad_model_loads(const char* path) = 0;
  // The id of a language code or name; negative when unknown.
  virtual int lang_id(const char* language) = 0;
  virtual int full(whisper_context* context, const whisper_full_params& params, const float* samples, int n_samples) = 0;
  virtual int n_segments(whisper_context* context) = 0;
  virtual const char* segment_text(whisper_context* context, int segment) = 0;
  virtual std::int64_t segment_t0(whisper_context* context, int segment) = 0;
  virtual std::int64_t segment_t1(whisper_context* context, int segment) = 0;
};

// The linked whisper.cpp.
std::shared_ptr<WhisperLibrary> linked_whisper();

// The model in memory and what the next runs use. One thread at a time: callers
// hold the transcriber slot's lock for set_bias_terms, set_hooks, the run and the
// clearing of the hooks.
class Transcriber final : public records::TranscribeEngine {
 public:
  // ModelNotFound when the file's metadata cannot be read; ContextFailed when the
  // file fails the model check (it never reaches whisper.cpp) or whisper.cpp cannot
  // load it.
  static std::expected<Transcriber, TranscribeError> create(const std::filesystem::path& model_path,
                                                            std::optional<std::string> language,
                                                            std::shared_ptr<WhisperLibrary> library = linked_whisper());

  Transcriber(Transcriber&&) noexcept = default;
  Transcriber& operator=(Transcriber&&) noexcept = default;
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;
  ~Transcriber() override = default;

  // Replaces all three callbacks at once.
  void set_hooks(TranscriptionHooks hooks);

  // One run over 16 kHz mono samples; `language` absent means automatic detection.
  std::expected<WhisperRun, TranscribeError> run_with_language(std::span<const float> samples,
                                                               const std::optional<std::string>& language);

  std::expected<records::TranscriptionResult, records::TranscribeError> transcribe(
      records::TranscriptionRequest request) override;
  records::EngineKind engine_kind() const override { return records::EngineKind::Whisper; }
  bool is_available() override { return true; }
  void set_bias_terms(std::vector<std::string> terms) override { bias_terms_ = std::move(terms); }
  // The interface's default: the hooks keep running.

  const std::vector<std::string>& bias_terms() const { return bias_terms_; }
  // Kept with the transcriber; a run follows the request's language.
  const std::optional<std::string>& configured_language() const { return configured_language_; }
  void set_configured_language(std::optional<std::string> language) { configured_language_ = std::move(language); }

 private:
  Transcriber(std::optional<std::string> language, std::shared_ptr<whisper_context> context,
              std::shared_ptr<WhisperLibrary> library)
      : configured_language_(std::move(language)), context_(std::move(context)), library_(std::move(library)) {}

  std::vector<std::string> bias_terms_;
  std::optional<std::string> configured_language_;
  std::shared_ptr<whisper_context> context_;
  TranscriptionHooks hooks_;
  std::shared_ptr<WhisperLibrary> library_;
  // whisper.cpp keeps the voice-activity model in the context's state once it has
  // loaded it; until then every run checks that the file loads.
  bool vad_loaded_ = false;
};

// The code to hand whisper.cpp for a requested language: "auto" stays, a code with
// a region ("en-US", "pt_BR") becomes its base code. Nothing when whisper.cpp does
// not know the language.
std::optional<std::string> whisper_language(WhisperLibrary& library, std::string_view language);

}  // namespace transcribe::engine
