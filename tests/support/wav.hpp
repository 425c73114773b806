// WAV files as tests write them: a plain 44-byte header and the data chunk.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

// Appends the low `bytes` bytes of `value`, least significant first.
inline void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A WAV header of format `tag` (1 PCM, 3 float) and `data` as its data chunk.
inline std::string wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                       const std::string& data) {
  std::string out = "RIFF";
  put_le(out, static_cast<std::uint32_t>(36 + data.size()), 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, tag, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, rate * channels * bits / 8, 4);
  put_le(out, static_cast<std::uint32_t>(channels * bits / 8), 2);
  put_le(out, bits, 2);
  out += "data";
  put_le(out, static_cast<std::uint32_t>(data.size()), 4);
  return out + data;
}

}  // namespace test_support
