// The speech-recognition program's records, errors and operations: one command per run,
// answers on standard output, one error line on standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unique_fd.hpp"

namespace apple_speech {

using Json = nlohmann::ordered_json;

// Raw sample files above this size are refused unread: more than the longest import
// (four hours at 16 kHz is 922 MB).
inline constexpr std::size_t kMaxInputBytes = 1024 * 1024 * 1024;

// The program's own failures. The texts keep the wording the clients match.
struct HelperError {
  enum class Kind {
    unsupported_locale,        // detail: the locale identifier
    decode_failed,             // detail: what went wrong
    unsupported_os,
    unavailable,
    invalid_arguments,
    invalid_audio,
    incompatible_audio_format,
    platform,                 // detail: a system or library error text, passed on unchanged
  };
  Kind kind = Kind::invalid_arguments;
  std::string detail;

  static HelperError platform_error(std::string text) { return {Kind::platform, std::move(text)}; }
  std::string description() const;
};

template <class T>
using Result = std::expected<T, HelperError>;

struct StatusResponse {
  bool available = false;
  std::string status;
  std::optional<std::string> locale;
  std::optional<std::string> reason;
};
Json to_json(const StatusResponse& response);

struct TranscriptSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  std::optional<double> confidence;  // never set by this recogniser
};
Json to_json(const TranscriptSegment& segment);

struct DetectedLanguage {
  std::string identifier;
  double confidence = 0;
};

// A locale as the recogniser knows it: language and optional region ("en", "US").
struct LocaleId {
  std::string language;
  std::string region;
  std::string identifier() const;  // "en_US"
  std::string bcp47() const;       // "en-US"
  friend bool operator==(const LocaleId&, const LocaleId&) = default;
};

// Sample layout of an audio buffer: non-interleaved channels.
enum class SampleKind { float32, int16 };

struct AudioFormat {
  SampleKind kind = SampleKind::float32;
  double sample_rate = 16000;
  std::uint32_t channels = 1;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// Frames of audio, one array per channel.
struct AudioBuffer {
  AudioFormat format;
  std::uint32_t frame_capacity = 0;
  std::uint32_t frame_length = 0;
  std::vector<std::vector<float>> float_channels;  // float32 only; empty otherwise
  std::vector<std::vector<std::int16_t>> int16_channels;

  static std::optional<AudioBuffer> make(const AudioFormat& format, std::uint32_t capacity);
  bool has_float_data() const { return format.kind == SampleKind::float32 && !float_channels.empty(); }
};

// The raw sample file of a run, read a stretch of frames at a time from the start,
// so that no more than one stretch is held however long the recording is.
class SampleFile {
 public:
  SampleFile(std::string path, common::UniqueFd fd, AudioFormat format, std::uint32_t frames)
      : path_(std::move(path)), fd_(std::move(fd)), format_(format), frames_(frames) {}

  // Every frame of the file, known before the first read.
  std::uint32_t frame_count() const { return frames_; }
  // The next `count` frames, unchanged apart from the clamping of the raw sample
  // format. Nothing when no buffer can be made for them (the frames are passed over
  // all the same); a failed or short read fails.
  Result<std::optional<AudioBuffer>> read_frames(std::uint32_t count);

 private:
  std::string path_;
  common::UniqueFd fd_;
  AudioFormat format_;
  std::uint32_t frames_ = 0;
  std::string bytes_;  // one stretch as read, reused
};

// All operations are functions of this type; it has no instance and keeps no state.
struct TallowmereAppleSpeech {
  // Runs one command; gives the process's exit status.
  static int main(const std::vector<std::string>& arguments);
  static Result<void> run(const std::vector<std::string>& arguments);

  static Result<StatusResponse> status(const std::optional<std::string>& language);
  static std::vector<std::string> supported_locales();
  static std::vector<std::string> preferred_languages();
  static std::optional<std::string> flag_value(std::string_view flag, const std::vector<std::string>& arguments);

  static Result<void> decode(const std::string& path);
  static Result<void> transcribe(const std::string& path, const std::optional<std::string>& language,
                                 const std::vector<std::string>& contextual_strings);

  // The locale asked for: the language with "-" turned into "_", else the user's locale.
  static std::optional<LocaleId> requested_locale(const std::optional<std::string>& language);
  static std::optional<DetectedLanguage> detect_language(std::string_view text);

  // Opens the raw sample file and checks its length; the samples are read later,
  // a stretch at a time (SampleFile::read_frames).
  static Result<SampleFile> open_float32_pcm(const std::string& path, const AudioFormat& format);
  static Result<AudioBuffer> convert_if_needed(AudioBuffer buffer, const AudioFormat& from, const AudioFormat& to);
};

// Writes one compact JSON line on standard output: the text in one write, the line
// feed in a second.
Result<void> print_json(const Json& value);

// Trims Unicode white space and line breaks from both ends.
std::string trim_whitespace(std::string_view text);

// ---------------------------------------------------------------------------
// The installed recogniser models, one folder per locale.

struct InstalledModel {
  LocaleId locale;
  std::string acoustic_model;  // folder
  std::string language_model;  // file
  std::string dictionary;      // file
};

// The models folder: TALLOWMERE_SPEECH_MODEL_DIR, else the system's PocketSphinx models.
std::string model_root();
// Every complete model below the folder, sorted by identifier.
std::vector<InstalledModel> installed_models();
// Parses "en_US", "en-US", "en_US.UTF-8", "de"; nothing for "", "C" and "POSIX".
std::optional<LocaleId> parse_locale(std::string_view text);
// The installed model that matches the locale: same language and region, or, when
// the locale names no region, the first one of its language.
std::optional<InstalledModel> supported_model(const LocaleId& locale, const std::vector<InstalledModel>& models);
// The model a request uses: the one for the language, or for the user's locale when
// no language is given (falling back to the first installed model). Fails with
// `unavailable` or `unsupported_locale`.
Result<InstalledModel> transcriber_model(const std::optional<std::string>& language);

}  // namespace apple_speech
