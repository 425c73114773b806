// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace common::strings {

// Without leading and trailing ASCII white space (space, \t, \n, \r, \v, \f).
inline std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// `text` with the ASCII capitals A to Z lowered; every other byte is kept.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace common::strings
