// UTF-8 checks and counts (lengths in the product count Unicode scalar values).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

bool is_valid(std::string_view text);
// Unicode scalar values in valid UTF-8 text (each invalid byte counts as one).
std::size_t count_scalars(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view text);
// The text's scalar values, each invalid byte as U+FFFD.
std::u32string decode(std::string_view text);
// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t code_point);

// Whether a code point has the Unicode White_Space property (spaces, tabs, line breaks
// such as U+0085, U+2028 and U+2029, and the other space separators).
bool is_whitespace(char32_t code_point);
// `text` without White_Space characters at either end; invalid bytes count as non-space.
std::string_view trim(std::string_view text);
// The first `count` scalar values of valid UTF-8 text (all of it when shorter).
std::string_view prefix(std::string_view text, std::size_t count);

}  // namespace common::utf8
