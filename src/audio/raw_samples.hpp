// The raw sample file format (".f32"): headerless little-endian 32-bit floats,
// mono, 16,000 Hz, shared by the microphone spool, the system-audio program, the
// recovery store and the speech program's temporary input.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace audio::raw_samples {

// The bytes of `samples` in file order.
std::string encode(std::span<const float> samples);
// Appends the bytes of `samples` to `out` (the spool reuses one buffer).
void encode_into(std::span<const float> samples, std::string& out);

// Every complete four-byte group as a sample clamped to -1..1 (NaN stays NaN); the
// one to three bytes of a torn last sample are dropped. The one decoder of
// little-endian f32 bytes: files, decoder output and float WAV data alike.
std::vector<float> decode(std::string_view bytes);
// The same into the first bytes.size() / 4 places of `out` (as many as fit).
void decode_into(std::string_view bytes, std::span<float> out);

// The decoded content of a whole file; the error is the system's text.
std::expected<std::vector<float>, std::string> read_file(const std::filesystem::path& path);

}  // namespace audio::raw_samples
