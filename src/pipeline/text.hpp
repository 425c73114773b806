// Unicode helpers the pipeline's text rules need: white-space trimming and letter counts.
#pragma once

#include <cstddef>
#include <string_view>

namespace pipeline::text {

// `text` without characters of the Unicode White_Space property at either end.
std::string_view trim(std::string_view text);

// Characters with the Unicode Alphabetic property; invalid bytes count as none.
std::size_t count_alphabetic(std::string_view text);

}  // namespace pipeline::text
