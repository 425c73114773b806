// JSON forms and texts of the audio records.
#include "audio/contract.hpp"

namespace audio::contract {

namespace json = common::json;

// Turns the audio records into JSON and texts and back. One table, kAudioSourceTexts, serves both
// directions for the source, and the two keys of AudioInput must stay the same in its writer and
// its reader. Failures come back as values of std::expected.
std::string_view to_text(AudioSource source) { return json::enum_text(source, kAudioSourceTexts); }

// Labels for display, kept apart from the table used in JSON, so rewording one does not change
// stored data.
std::string_view display_label(AudioSource source) {
  switch (source) {
    case AudioSource::Mic:
      return "Mic";
    case AudioSource::System:
      return "System";
    case AudioSource::File:
      return "File";
  }
  return "";
}

std::optional<AudioSource> audio_source_from_text(std::string_view text) {
  return json::enum_from_text(text, kAudioSourceTexts);
}

std::string CaptureError::to_string() const {
  switch (kind) {
    case Kind::NoSource:
      return "no audio input source is available";
    case Kind::NotActive:
      return "capture is not active";
    case Kind::Failed:
      return "capture failed: " + detail;
  }
  return {};
}

std::expected<AudioInput, CaptureError> AudioInput::from_16khz_mono(std::vector<float> samples) {
  if (samples.empty()) return std::unexpected(CaptureError::not_active());
  // Multiplied before dividing, in 64 bits, to keep the milliseconds: at 16,000 samples a second,
  // 24,001 samples give 1,500 with the fraction dropped.
  auto duration = static_cast<std::uint64_t>(samples.size()) * 1000 / kSampleRate;
  return AudioInput{std::move(samples), duration};
}

void to_json(json::Json& out, const AudioInput& input) {
  json::Json samples = json::Json::array();
  // The JSON type has no reserve of its own, so the underlying array is reached to avoid repeated
  // growth.
  samples.get_ref<json::Json::array_t&>().reserve(input.samples.size());
  for (float sample : input.samples) samples.push_back(json::from_f32(sample));
  out = json::Json::object();
  out["samples"] = std::move(samples);
  out["durationMs"] = json::from_optional(input.duration_ms);
}

// The first field that fails ends the reading with its error. The duration is taken as given and
// not compared with the number of samples.
std::expected<AudioInput, std::string> read_json(const json::Json& value, std::type_identity<AudioInput>) {
  auto reader = json::RecordReader::open(value, "struct AudioInput", {"samples", "durationMs"});
  if (!reader) return std::unexpected(reader.error());
  auto samples = reader->required<std::vector<float>>("samples");
  if (!samples) return std::unexpected(samples.error());
  auto duration = reader->optional<std::uint64_t>("durationMs");
  if (!duration) return std::unexpected(duration.error());
  return AudioInput{std::move(*samples), *duration};
}

void to_json(json::Json& out, AudioSource source) { out = std::string(to_text(source)); }

std::expected<AudioSource, std::string> read_json(const json::Json& value, std::type_identity<AudioSource>) {
  return json::decode_enum(value, kAudioSourceTexts, "enum AudioSource");
}

}  // namespace audio::contract
