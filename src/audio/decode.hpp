// Media import: an audio or video file (by path, or as uploaded bytes) turned into
// 16 kHz mono samples: WAV in-process, compressed formats through the
// speech-recognition program or ffmpeg.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "audio/contract.hpp"

namespace audio::file_source {

// Files above this many bytes are refused; exactly this many are accepted.
inline constexpr std::uint64_t kMaxFileBytes = 1'073'741'824;

struct FileAudioError {
  enum class Kind { Empty, TooLarge, Unsupported, InvalidWav, FfmpegMissing, FfmpegFailed, DecodeFailed };
  Kind kind = Kind::Unsupported;
  std::string detail;  // for InvalidWav, FfmpegFailed and DecodeFailed

  // "audio file is empty", "invalid WAV file: {}", "media decoding failed: {}", ...
  std::string to_string() const;
  bool operator==(const FileAudioError&) const = default;
};

template <class T>
using Decoded = std::expected<T, FileAudioError>;

Decoded<audio::contract::AudioInput> decode_media_path(const std::filesystem::path& path);
Decoded<audio::contract::AudioInput> decode_media_bytes(std::string_view file_name, std::string_view bytes);
Decoded<audio::contract::AudioInput> decode_wav_bytes(std::string_view bytes);
// `extension` is already lower-cased.
Decoded<audio::contract::AudioInput> decode_compressed_path(const std::filesystem::path& path,
                                                            std::string_view extension);
// The interleaved samples of a WAV data chunk (whole samples only, little-endian).
Decoded<std::vector<float>> decode_samples(std::string_view data, std::uint16_t format_tag,
                                           std::uint16_t bits_per_sample);

}  // namespace audio::file_source
