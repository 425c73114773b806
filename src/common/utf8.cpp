// A small strict UTF-8 decoder (no overlongs, no surrogates, nothing past U+10FFFF).
#include "common/utf8.hpp"

namespace common::utf8 {
namespace {

// Length of the valid sequence at `pos`, or 0 when the bytes there are not valid UTF-8.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  std::size_t length;
  char32_t min;
  char32_t code;
  if ((lead & 0xE0) == 0xC0) {
    // `min` is the smallest value that needs this length, so the range check below can turn down
    // overlong forms: C0 AF decodes to 0x2F, which is under 0x80.
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) with no lead before it ends up here, as does any byte
    // from 0xF8 up.
    return 0;
  }
  // Checked before the loop reads on, so a sequence cut off by the end of the text counts as
  // invalid and no byte past the view is touched.
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The code point of the valid sequence at `pos` (of `length` bytes).
char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (length == 1) return byte(pos);
  // The shift leaves just the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07
  // for 4. One byte has no such marker and has returned above.
  char32_t code = byte(pos) & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(pos + i) & 0x3F);
  return code;
}

}  // namespace

bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = sequence_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    std::size_t length = sequence_length(text, pos);
    // Stepping one byte past bad input keeps the loop moving and makes the count equal the size of
    // `decode`'s result: "a", FF, E2, 82 counts as 4.
    pos += length == 0 ? 1 : length;
  }
  return count;
}

std::string sanitize(std::string_view text) {
  std::string out;
  // Only a starting size: each invalid byte grows to the three bytes of U+FFFD, so the result can
  // be longer than the input.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = sequence_length(text, pos);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = sequence_length(text, pos);
    if (length == 0) {
      out += U'\uFFFD';
      ++pos;
    } else {
      out += code_point_at(text, pos, length);
      pos += length;
    }
  }
  return out;
}

// The value is not checked, so the caller must pass a scalar value. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = sequence_length(text, begin);
    if (length == 0 || !is_whitespace(code_point_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = sequence_length(text, start);
    // `start + length != end` stops at stray continuation bytes: in "a", space, 80 the step back
    // lands on the space, whose length 1 does not reach the end, so both bytes stay.
    if (length == 0 || start + length != end || !is_whitespace(code_point_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    // Cutting only where a new sequence starts never splits a character: for "éa" and a count of
    // 1, the cut falls at byte 2. A count of 0 gives an empty view.
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, pos);
      ++seen;
    }
  }
  return text;
}

}  // namespace common::utf8
