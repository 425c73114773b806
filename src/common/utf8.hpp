// UTF-8 text measured and trimmed by Unicode scalar values rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid(std::string_view text);

// The text with invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string to_valid(std::string_view text);

// Whether a code point has the Unicode White_Space property (spaces, tabs, line breaks
// such as U+0085, U+2028, U+2029, and the other space separators).
bool is_whitespace(char32_t code_point);

// `text` without White_Space characters at either end. Bytes that are not valid UTF-8
// count as non-space.
std::string_view trim(std::string_view text);

// The number of Unicode scalar values in valid UTF-8 `text`.
std::size_t length(std::string_view text);

// The first `count` scalar values of valid UTF-8 `text` (all of it when shorter).
std::string_view prefix(std::string_view text, std::size_t count);

}  // namespace common::utf8
