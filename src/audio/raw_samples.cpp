// Encoding and decoding of raw ".f32" sample files.
#include "audio/raw_samples.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/files.hpp"

namespace audio::raw_samples {

namespace {

// Turns float samples into little-endian bytes and back; both directions use the same byte swap,
// which undoes itself and does nothing on a little-endian machine. The forms that return a new
// buffer are thin wrappers round the `_into` forms. Encoding keeps every bit pattern as it is,
// while decoding clamps, so 1.5 written out reads back as 1.0.
std::uint32_t to_little_endian(std::uint32_t bits) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(bits);
  return bits;
}

}  // namespace

void encode_into(std::span<const float> samples, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + samples.size() * 4);
  char* cursor = out.data() + start;
  for (float sample : samples) {
    std::uint32_t bits = to_little_endian(std::bit_cast<std::uint32_t>(sample));
    std::memcpy(cursor, &bits, 4);
    cursor += 4;
  }
}

std::string encode(std::span<const float> samples) {
  std::string out;
  encode_into(samples, out);
  return out;
}

void decode_into(std::string_view bytes, std::span<float> out) {
  // The smaller length bounds the loop, so neither buffer is overrun; places of `out` beyond
  // `count` keep their old values.
  const std::size_t count = std::min(bytes.size() / 4, out.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, bytes.data() + i * 4, 4);
    float value = std::bit_cast<float>(to_little_endian(bits));
    // std::clamp would keep NaN only by accident of its comparisons; say it plainly.
    if (!std::isnan(value)) value = std::clamp(value, -1.0f, 1.0f);
    out[i] = value;
  }
}

std::vector<float> decode(std::string_view bytes) {
  std::vector<float> samples(bytes.size() / 4);
  decode_into(bytes, samples);
  return samples;
}

std::expected<std::vector<float>, std::string> read_file(const std::filesystem::path& path) {
  auto bytes = common::files::read_all(path);
  if (!bytes) return std::unexpected(bytes.error());
  return decode(*bytes);
}

}  // namespace audio::raw_samples
