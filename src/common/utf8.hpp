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

}  // namespace common::utf8
