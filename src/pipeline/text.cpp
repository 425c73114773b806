// Letter counts on ICU's character properties.
#include "pipeline/text.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace pipeline::text {

std::size_t count_alphabetic(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  std::size_t count = 0;
  for (std::int32_t index = 0; index < length;) {
    UChar32 c = 0;
    // U8_NEXT moves `index` forward itself, which is why the loop header has no step. For an
    // ill-formed sequence it yields a negative value, which the next line leaves uncounted.
    U8_NEXT(bytes, index, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) ++count;
  }
  return count;
}

}  // namespace pipeline::text
