// Letter counts by Unicode property, for choosing between two transcripts.
#pragma once

#include <cstddef>
#include <string_view>

namespace pipeline::text {

// Characters with the Unicode Alphabetic property; invalid bytes count as none.
std::size_t count_alphabetic(std::string_view text);

}  // namespace pipeline::text
