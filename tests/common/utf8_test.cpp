// Counting, cutting, trimming and repairing UTF-8 by scalar values.
#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace {

using namespace common::utf8;

// Checks the UTF-8 helpers on literal bytes, where a character can take up to four bytes but
// counts as one scalar.
TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid(bad));
  }
}

TEST(Utf8, TrimLengthAndPrefix) {
  // Trimming works on the ends alone, so the no-break space between x and y stays.
  EXPECT_EQ(trim("\xE2\x80\xA8\t x\xC2\xA0y \xE3\x80\x80\r\n"), "x\xC2\xA0y");
  EXPECT_EQ(trim(" \xC2\x85 "), "");
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  EXPECT_EQ(count_scalars("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), 3u);
  // Two scalars of three bytes each: six of the nine bytes.
  EXPECT_EQ(prefix("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 2), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(prefix("ab", 5), "ab");
  EXPECT_EQ(prefix("ab", 0), "");
}

TEST(Utf8, DecodeAndEncodeScalarValues) {
  // One, two, three and four bytes, and the last scalar value.
  const std::string text = "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  EXPECT_EQ(decode(text), (std::u32string{U'a', 0xE9, 0x2014, 0x1F600, 0x10FFFF}));
  std::string encoded;
  for (char32_t c : decode(text)) append(encoded, c);
  EXPECT_EQ(encoded, text);
  // Each invalid byte is one replacement character, as in `sanitize`.
  EXPECT_EQ(decode("x\xC3\xED\xA0\x80y"), (std::u32string{U'x', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, U'y'}));
}

}  // namespace
