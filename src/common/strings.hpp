// Small text helpers shared across modules.
#pragma once

#include <string_view>

namespace common::strings {

// Without leading and trailing ASCII white space (space, \t, \n, \r, \v, \f).
inline std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace common::strings
