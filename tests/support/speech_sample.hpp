// The recordings the tests speak (Debian's pocketsphinx-testdata): headerless 16 kHz
// mono 16-bit little-endian samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"

namespace test_support {

inline constexpr const char* kRecordingsDir = "/usr/share/pocketsphinx/test/data";
// "go forward ten meters"
inline constexpr const char* kGoForwardRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";

// 16-bit little-endian samples as floats (value / 32768); a torn last byte is dropped.
inline std::vector<float> s16_as_floats(std::string_view bytes) {
  std::vector<float> samples;
  samples.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                           (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    samples.push_back(static_cast<float>(value) / 32768.0f);
  }
  return samples;
}

// The samples of a 16-bit file as floats; none when it cannot be read.
inline std::vector<float> read_s16(const std::filesystem::path& path) {
  return s16_as_floats(common::files::read_all(path).value_or(""));
}

}  // namespace test_support
