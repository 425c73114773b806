// The Whisper engine over whisper.cpp.
#include "transcribe/engine.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <whisper.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "settings/settings.hpp"
#include "transcribe/download.hpp"
#include "transcribe/model_file.hpp"

namespace transcribe::engine {
namespace {

using common::files::metadata_readable;

constexpr std::string_view kLogTarget = "tallowmere_lib::transcribe::engine";

// whisper.cpp's "all 32-bit floats" file type: it loads, but a run then aborts the
// process (the convolution needs 16-bit weights).
constexpr int kFtypeAllF32 = 0;

// Forwards to the whisper.cpp functions linked into the program. The engine calls the library's
// model and run functions through this interface, so a test or another caller can hand
// Transcriber::create a different implementation.
class LinkedWhisper final : public WhisperLibrary {
 public:
  std::expected<void, std::string> check_model_file(const std::filesystem::path& path) override {
    auto checked = model_file::check_whisper_model(path);
    if (!checked) return std::unexpected(checked.error());
    return {};
  }
  whisper_context* init_from_file(const char* path, const whisper_context_params& params) override {
    return whisper_init_from_file_with_params(path, params);
  }
  void free(whisper_context* context) override { whisper_free(context); }
  int model_ftype(whisper_context* context) override { return whisper_model_ftype(context); }
  // The structure check comes first, then a trial load whose context is freed at once. Only the
  // yes or no is kept: the run itself is given the path, not this context.
  bool vad_model_loads(const char* path) override {
    if (!model_file::check_vad_model(path)) return false;
    whisper_vad_context_params params = whisper_vad_default_context_params();
    whisper_vad_context* vad = whisper_vad_init_from_file_with_params(path, params);
    if (!vad) return false;
    whisper_vad_free(vad);
    return true;
  }
  int lang_id(const char* language) override { return whisper_lang_id(language); }
  int full(whisper_context* context, const whisper_full_params& params, const float* samples,
           int n_samples) override {
    return whisper_full(context, params, samples, n_samples);
  }
  int n_segments(whisper_context* context) override { return whisper_full_n_segments(context); }
  const char* segment_text(whisper_context* context, int segment) override {
    return whisper_full_get_segment_text(context, segment);
  }
  std::int64_t segment_t0(whisper_context* context, int segment) override {
    return whisper_full_get_segment_t0(context, segment);
  }
  std::int64_t segment_t1(whisper_context* context, int segment) override {
    return whisper_full_get_segment_t1(context, segment);
  }
};

// Unicode white space, as everywhere else transcripts are trimmed: a segment of
// only no-break or ideographic spaces is blank.
std::string_view trim(std::string_view text) { return common::utf8::trim(text); }

// The separator goes only between parts, so {"a", "b"} with ", " gives "a, b", and an empty list
// gives an empty string, which run_with_language turns into a null prompt.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// What the C callbacks reach through their user-data pointer.
struct RunCallbacks {
  // Both pointers are borrowed from the Transcriber; the struct lives on the stack of
  // run_with_language and is valid only while that run lasts.
  WhisperLibrary* library = nullptr;
  const TranscriptionHooks* hooks = nullptr;
  // Set by on_abort and not cleared during the run; run_with_language reads it afterwards to tell
  // a cancelled run from a failed one.
  bool abort_requested = false;
};

// Returning true makes whisper.cpp stop. Once a request is seen the answer stays true, even if a
// later call of the hook returns false or throws.
bool on_abort(void* user_data) {
  auto* run = static_cast<RunCallbacks*>(user_data);
  try {
    if (run->hooks->abort()) run->abort_requested = true;
  } catch (...) {
    // A failing hook is not a request to stop.
  }
  return run->abort_requested;
}

// Turns a percentage into a fraction held within 0 to 1: 37 gives 0.37, 104 gives 1.0. Exceptions
// from the hook end here because they must not unwind into whisper.cpp's code.
void on_progress(whisper_context*, whisper_state*, int percent, void* user_data) {
  auto* run = static_cast<RunCallbacks*>(user_data);
  float fraction = static_cast<float>(percent) / 100.0f;
  if (fraction < 0.0f) fraction = 0.0f;
  if (fraction > 1.0f) fraction = 1.0f;
  try {
    run->hooks->progress(fraction);
  } catch (...) {
  }
}

// whisper.cpp passes only how many segments are new; their texts are the last
// `n_new` of the context's state.
void on_new_segment(whisper_context* context, whisper_state*, int n_new, void* user_data) {
  auto* run = static_cast<RunCallbacks*>(user_data);
  try {
    int total = run->library->n_segments(context);
    // With 5 segments of which 2 are new, the loop visits indexes 3 and 4. The max keeps the start
    // at 0 should n_new exceed the total.
    for (int i = std::max(0, total - n_new); i < total; ++i) {
      const char* text = run->library->segment_text(context, i);
      if (!text) continue;
      std::string_view trimmed = trim(text);
      if (trimmed.empty()) continue;
      run->hooks->segment(std::string(trimmed));
    }
  } catch (...) {
  }
}

// whisper.cpp counts time in units of 10 ms, so 150 becomes 1500 ms. Negative times become 0,
// since the cast to unsigned would turn them into huge values.
std::uint64_t hundredths_to_ms(std::int64_t t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t) * 10; }

}  // namespace

// What `detail` holds depends on the kind: a path for ModelNotFound, a cause for the next two, and
// nothing that is shown for Cancelled.
std::string TranscribeError::to_string() const {
  switch (kind) {
    case Kind::ModelNotFound:
      return fmt::format("model file not found at {}", detail);
    case Kind::ContextFailed:
      return fmt::format("whisper context error: {}", detail);
    case Kind::TranscriptionFailed:
      return fmt::format("transcription failed: {}", detail);
    case Kind::Cancelled:
      return "cancelled";
  }
  return detail;
}

// Built on the first call, which the language makes thread-safe for a local static, and shared by
// every caller after that.
std::shared_ptr<WhisperLibrary> linked_whisper() {
  static const std::shared_ptr<WhisperLibrary> library = std::make_shared<LinkedWhisper>();
  return library;
}

// Gives the code to pass to whisper.cpp, or nullopt when the library does not know the language,
// which it reports as a negative id. Callers turn nullopt into their own error.
std::optional<std::string> whisper_language(WhisperLibrary& library, std::string_view language) {
  // whisper.cpp reads an empty language as automatic detection too.
  if (language == "auto" || language.empty()) return std::string("auto");
  // whisper.cpp knows neither regions nor upper case; given one it would go on
  // with a wrong language token and no error.
  std::string base = settings::base_language_code(language);
  if (base.empty() || library.lang_id(base.c_str()) < 0) return std::nullopt;
  return base;
}

// The steps run from cheap to costly: the file is there, its structure is usable, it loads, its
// weight type can run. A missing file has its own error kind; the later failures are all
// ContextFailed.
std::expected<Transcriber, TranscribeError> Transcriber::create(const std::filesystem::path& model_path,
                                                                std::optional<std::string> language,
                                                                std::shared_ptr<WhisperLibrary> library) {
  if (!metadata_readable(model_path)) return std::unexpected(TranscribeError::model_not_found(model_path));
  std::string path_text = model_path.string();
  // The library takes the path as text. One that is not valid UTF-8 is emptied, while
  // check_model_file below still gets the real path.
  if (!common::utf8::is_valid(path_text)) path_text.clear();

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;

  // whisper.cpp aborts the whole process on some malformed files instead of failing.
  if (auto usable = library->check_model_file(model_path); !usable) {
    return std::unexpected(TranscribeError::context_failed(fmt::format("not a usable Whisper model: {}", usable.error())));
  }
  whisper_context* raw = nullptr;
  try {
    raw = library->init_from_file(path_text.c_str(), params);
  } catch (const std::exception& error) {
    return std::unexpected(TranscribeError::context_failed(error.what()));
  } catch (...) {
    // An exception of unknown type has no text to report, so it takes the same way out as a load
    // that returned null.
    raw = nullptr;
  }
  if (!raw) return std::unexpected(TranscribeError::context_failed(fmt::format("failed to load model from {}", path_text)));
  // The deleter holds its own reference to the library, so the library outlives the context and
  // frees what it created. From here on an early return releases the context too.
  std::shared_ptr<whisper_context> context(raw, [library](whisper_context* c) { library->free(c); });

  // The weight type is read from the loaded context, so this check cannot come before the load.
  if (library->model_ftype(raw) == kFtypeAllF32) {
    return std::unexpected(
        TranscribeError::context_failed("model files with all weights in 32-bit floats are not supported"));
  }
  return Transcriber(std::move(language), std::move(context), std::move(library));
}

// Replaces the whole set of hooks. A run keeps a pointer to hooks_, so this must not be called
// while one is in progress.
void Transcriber::set_hooks(TranscriptionHooks hooks) { hooks_ = std::move(hooks); }

std::expected<WhisperRun, TranscribeError> Transcriber::run_with_language(std::span<const float> samples,
                                                                          const std::optional<std::string>& language) {
  // whisper_full takes the sample count as an int. At whisper.cpp's 16 kHz, INT_MAX samples are
  // about 37 hours of audio; a larger count would not survive the cast below.
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(TranscribeError::transcription_failed("audio input is too long"));
  }
  std::string language_code = "auto";
  if (language) {
    auto known = whisper_language(*library_, *language);
    if (!known) return std::unexpected(TranscribeError::transcription_failed(
        fmt::format("unsupported language: {}", *language)));
    language_code = std::move(*known);
  }

  // whisper.cpp's defaults differ from what this engine promises in several
  // places, so each one that matters is set here explicitly.
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.strategy = WHISPER_SAMPLING_GREEDY;
  params.greedy.best_of = 1;
  // The parameters hold bare pointers into language_code, prompt, vad_text and callbacks. These
  // locals must stay alive and unchanged until whisper_full returns.
  params.language = language_code.c_str();
  std::string prompt = join(bias_terms_, ", ");
  params.initial_prompt = prompt.empty() ? nullptr : prompt.c_str();
  params.suppress_nst = true;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.vad = false;
  params.vad_model_path = nullptr;

  RunCallbacks callbacks{library_.get(), &hooks_, false};
  // A callback is registered only for a hook that is set, so the callbacks never call an empty
  // std::function.
  if (hooks_.abort) {
    params.abort_callback = on_abort;
    params.abort_callback_user_data = &callbacks;
  }
  if (hooks_.progress) {
    params.progress_callback = on_progress;
    params.progress_callback_user_data = &callbacks;
  }
  if (hooks_.segment) {
    params.new_segment_callback = on_new_segment;
    params.new_segment_callback_user_data = &callbacks;
  }

  // whisper.cpp fails the whole run when the voice-activity model does not load,
  // and a present file is never fetched again: a corrupt one would break every run
  // for good. Such a file is skipped with a warning instead.
  std::filesystem::path vad_path = download::vad_model_path();
  std::string vad_text = vad_path.string();
  if (metadata_readable(vad_path) && common::utf8::is_valid(vad_text)) {
    // The trial load is skipped once a run with voice-activity detection has succeeded, which
    // spares later runs from loading the model twice.
    bool usable = vad_loaded_;
    if (!usable) {
      try {
        usable = library_->vad_model_loads(vad_text.c_str());
      } catch (...) {
        usable = false;
      }
      if (!usable) {
        common::log::warn(kLogTarget, "voice-activity model {} cannot be loaded; transcribing without it",
                          vad_text);
      }
    }
    if (usable) {
      params.vad = true;
      params.vad_model_path = vad_text.c_str();
      // Speech counts from a probability of 0.5. A 200 ms burst is under the 250 ms minimum and is
      // dropped, a pause of 100 ms can end a stretch of speech, and FLT_MAX leaves its length
      // unlimited. The overlap is in seconds, unlike the millisecond fields.
      params.vad_params.threshold = 0.5f;
      params.vad_params.min_speech_duration_ms = 250;
      params.vad_params.min_silence_duration_ms = 100;
      params.vad_params.max_speech_duration_s = FLT_MAX;
      params.vad_params.speech_pad_ms = 30;
      params.vad_params.samples_overlap = 0.1f;
    }
  }

  // Voice-activity detection and its time remapping happen only in whisper_full on
  // the context's own state, so runs use that state (they never overlap: callers
  // hold the transcriber lock).
  int status = 0;
  try {
    status = library_->full(context_.get(), params, samples.data(), static_cast<int>(samples.size()));
  } catch (const std::exception& error) {
    // Cancellation is tested before the error is reported, so a stop the user asked for is not
    // shown as a failure.
    if (callbacks.abort_requested) return std::unexpected(TranscribeError::cancelled());
    return std::unexpected(TranscribeError::transcription_failed(error.what()));
  } catch (...) {
    status = -1;
  }
  // An aborted run also returns a non-zero status, so this test must precede the status check. A
  // run that finished although a stop was requested counts as cancelled too, and its text is
  // dropped.
  if (callbacks.abort_requested) return std::unexpected(TranscribeError::cancelled());
  if (status != 0) {
    return std::unexpected(
        TranscribeError::transcription_failed(fmt::format("whisper_full returned error code {}", status)));
  }
  // Set only after a successful run that used the model, so a failed run leaves the trial load in
  // place for the next one.
  if (params.vad) vad_loaded_ = true;

  WhisperRun run;
  std::vector<std::string> texts;
  int count = library_->n_segments(context_.get());
  for (int i = 0; i < count; ++i) {
    const char* raw = library_->segment_text(context_.get(), i);
    // A segment with no text or with broken UTF-8 is left out of both the segment list and the
    // joined text.
    if (!raw || !common::utf8::is_valid(raw)) continue;
    std::string_view text = trim(raw);
    if (text.empty()) continue;
    run.segments.push_back({std::string(text), hundredths_to_ms(library_->segment_t0(context_.get(), i)),
                            hundredths_to_ms(library_->segment_t1(context_.get(), i))});
    texts.emplace_back(text);
  }
  // Segments are trimmed before joining, so " Hello" and " world" become "Hello world" with a
  // single space.
  run.text = std::string(trim(join(texts, " ")));
  return run;
}

// Wraps run_with_language for callers that work with the records types: it validates the request,
// translates engine errors and copies the segments over with the request's source on each.
std::expected<records::TranscriptionResult, records::TranscribeError> Transcriber::transcribe(
    records::TranscriptionRequest request) {
  using records::TranscribeError;
  if (request.audio.samples.empty()) return std::unexpected(TranscribeError::transcription_failed("audio input is empty"));
  std::optional<std::string> language = request.language;
  if (language) {
    // Resolved here as well as in run_with_language so that an unknown language gets its own error
    // kind, carrying the code as the caller wrote it.
    language = whisper_language(*library_, *language);
    if (!language) return std::unexpected(TranscribeError::unsupported_language(*request.language));
  }
  auto run = run_with_language(request.audio.samples, language);
  if (!run) {
    if (run.error().kind == engine::TranscribeError::Kind::Cancelled) return std::unexpected(TranscribeError::cancelled());
    // The engine's own text goes inside, so users read "transcription failed: "
    // twice before the cause; that is how the failure is worded everywhere.
    return std::unexpected(TranscribeError::transcription_failed(run.error().to_string()));
  }
  records::TranscriptionResult result;
  result.text = std::move(run->text);
  result.segments.reserve(run->segments.size());
  for (auto& segment : run->segments) {
    records::TranscriptSegment out;
    out.start_ms = segment.start_ms;
    out.end_ms = segment.end_ms;
    out.text = std::move(segment.text);
    out.source = request.source;
    result.segments.push_back(std::move(out));
  }
  result.engine = records::EngineKind::Whisper;
  return result;
}

}  // namespace transcribe::engine
