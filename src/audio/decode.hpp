// Media import: an audio or video file (by path, or as uploaded bytes) turned into
// 16 kHz mono samples: WAV in-process, compressed formats through the
// speech-recognition program or ffmpeg.
#pragma once

#include <chrono>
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

// Longer imports are refused, checked while decoding: a small file may claim or
// hold hours of audio, and every hour is 230 MB of samples in memory.
inline constexpr std::uint32_t kMaxImportHours = 4;
inline constexpr std::uint64_t kMaxImportSamples = std::uint64_t{kMaxImportHours} * 3600 * 16000;
// The sample rates a WAV file may declare.
inline constexpr std::uint32_t kMinWavSampleRate = 1'000;
inline constexpr std::uint32_t kMaxWavSampleRate = 384'000;
// A decoding program that runs longer than this is stopped.
inline constexpr std::chrono::minutes kDecodeTimeLimit{30};

struct FileAudioError {
  enum class Kind { Empty, TooLarge, Unsupported, InvalidWav, FfmpegMissing, FfmpegFailed, DecodeFailed, TooLong };
  Kind kind = Kind::Unsupported;
  std::string detail;  // for InvalidWav, FfmpegFailed and DecodeFailed

  // "audio file is empty", "invalid WAV file: {}", "media decoding failed: {}",
  // "audio is longer than the import limit of 4 hours", ...
  std::string to_string() const;
  bool operator==(const FileAudioError&) const = default;
};

template <class T>
using Decoded = std::expected<T, FileAudioError>;

// `path` must be an absolute path to a local file: anything else, a URL or a FIFO
// among them, is refused as "media decoding failed: {}" before a decoder runs.
Decoded<audio::contract::AudioInput> decode_media_path(const std::filesystem::path& path);
Decoded<audio::contract::AudioInput> decode_media_bytes(std::string_view file_name, std::string_view bytes);
Decoded<audio::contract::AudioInput> decode_wav_bytes(std::string_view bytes);
// `extension` is already lower-cased. Decoding stops once more than `max_samples`
// have come (tests lower it).
Decoded<audio::contract::AudioInput> decode_compressed_path(const std::filesystem::path& path,
                                                            std::string_view extension,
                                                            std::uint64_t max_samples = kMaxImportSamples);
// The interleaved samples of a WAV data chunk (whole samples only, little-endian).
Decoded<std::vector<float>> decode_samples(std::string_view data, std::uint16_t format_tag,
                                           std::uint16_t bits_per_sample);

}  // namespace audio::file_source
