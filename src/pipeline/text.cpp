// Unicode helpers of the pipeline, on ICU's character properties.
#include "pipeline/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace pipeline::text {
namespace {

// The code point starting at `pos`, or a negative value for an invalid sequence;
// `pos` moves past it either way.
UChar32 next_code_point(std::string_view text, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes, index, length, c);
  pos = static_cast<std::size_t>(index);
  return c;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    UChar32 c = next_code_point(text, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // Walk forward, remembering where the last non-space character ended: cheaper to
  // get right than stepping backwards over multi-byte sequences.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    UChar32 c = next_code_point(text, pos);
    if (c < 0 || !u_isUWhiteSpace(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_alphabetic(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    UChar32 c = next_code_point(text, pos);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) ++count;
  }
  return count;
}

}  // namespace pipeline::text
