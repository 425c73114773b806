// UTF-8 decoding by hand: the checks follow the well-formed byte sequences table of Unicode.
#include "common/utf8.hpp"

#include <optional>

namespace common::utf8 {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t size;
};

// Decodes the sequence at `pos`; nothing when it is not well-formed. `invalid_size`
// receives the length of the maximal invalid subpart (at least 1).
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos, std::size_t* invalid_size = nullptr) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (invalid_size) *invalid_size = 1;
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t size = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < size; ++i) {
    if (pos + i >= text.size()) return std::nullopt;
    const unsigned char next = byte(pos + i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
    if (invalid_size) *invalid_size = i + 1;
  }
  return Decoded{value, size};
}

// The start of the scalar value that ends right before `end`, when it is well-formed.
std::optional<Decoded> decode_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  for (int steps = 0; steps < 4 && start > 0; ++steps) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  auto decoded = decode_at(text, start);
  if (!decoded || start + decoded->size != end) return std::nullopt;
  return decoded;
}

}  // namespace

bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto decoded = decode_at(text, pos);
    if (!decoded) return false;
    pos += decoded->size;
  }
  return true;
}

std::string to_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t invalid_size = 1;
    if (auto decoded = decode_at(text, pos, &invalid_size)) {
      out.append(text.substr(pos, decoded->size));
      pos += decoded->size;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += invalid_size;
    }
  }
  return out;
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decode_at(text, begin);
    if (!decoded || !is_whitespace(decoded->code_point)) break;
    begin += decoded->size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto decoded = decode_before(text, end);
    if (!decoded || !is_whitespace(decoded->code_point)) break;
    end -= decoded->size;
  }
  return text.substr(begin, end - begin);
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, pos);
      ++seen;
    }
  }
  return text;
}

}  // namespace common::utf8
