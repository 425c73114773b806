// What every audio producer hands to every consumer: 16 kHz mono samples, where
// they came from, and the capture-level error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace audio::contract {

inline constexpr std::uint32_t kSampleRate = 16000;

enum class AudioSource { Mic, System, File };

inline constexpr std::array<common::json::EnumText<AudioSource>, 3> kAudioSourceTexts{{
    {AudioSource::Mic, "mic"},
    {AudioSource::System, "system"},
    {AudioSource::File, "file"},
}};

// "mic", "system", "file": the JSON and database form.
std::string_view to_text(AudioSource source);
// "Mic", "System", "File": the export formats' form.
std::string_view display_label(AudioSource source);
std::optional<AudioSource> audio_source_from_text(std::string_view text);

struct CaptureError {
  enum class Kind { NoSource, NotActive, Failed };
  Kind kind = Kind::Failed;
  std::string detail;  // only for Failed

  static CaptureError no_source() { return {Kind::NoSource, {}}; }
  static CaptureError not_active() { return {Kind::NotActive, {}}; }
  static CaptureError failed(std::string detail) { return {Kind::Failed, std::move(detail)}; }

  // "no audio input source is available", "capture is not active", "capture failed: {}"
  std::string to_string() const;
  bool operator==(const CaptureError&) const = default;
};

struct AudioInput {
  std::vector<float> samples;                 // one channel, 16,000 a second
  std::optional<std::uint64_t> duration_ms;   // samples x 1000 / 16000, rounded down

  // The one way the program builds audio: never empty, always with its duration.
  static std::expected<AudioInput, CaptureError> from_16khz_mono(std::vector<float> samples);
};

// Implemented by the system-audio capture; nothing calls it through the interface.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  virtual std::expected<void, CaptureError> start() = 0;
};

void to_json(common::json::Json& json, const AudioInput& input);
std::expected<AudioInput, std::string> read_json(const common::json::Json& json, std::type_identity<AudioInput>);

void to_json(common::json::Json& json, AudioSource source);
std::expected<AudioSource, std::string> read_json(const common::json::Json& json, std::type_identity<AudioSource>);

}  // namespace audio::contract
