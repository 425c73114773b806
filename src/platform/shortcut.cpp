// Parsing shortcut texts.
#include "platform/shortcut.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace platform::shortcut {
namespace {

// Turns a shortcut text into a modifier mask plus one lower-case key, and that pair back into
// text. parse_accelerator cuts the text with split_tokens, looks up all tokens but the last in
// this table and takes the last as the key. Synonyms share a bit, so "cmd+k" and "super+k" parse
// equal. The first bad token ends the parse with an error.
constexpr std::array<std::pair<std::string_view, Modifier>, 9> kModifierNames{{
    {"ctrl", Ctrl},
    {"control", Ctrl},
    {"alt", Alt},
    {"option", Alt},
    {"shift", Shift},
    {"super", Super},
    {"meta", Super},
    {"cmd", Super},
    {"command", Super},
}};

constexpr std::array<std::string_view, 9> kNamedKeys{"space",   "backspace", "delete",    "enter",     "tab",
                                                     "arrowup", "arrowdown", "arrowleft", "arrowright"};

// Splits at "+", keeping a "+" key at the end ("ctrl++").
std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // With `<=`, "ctrl+" gets one more round and yields an empty last token, which parse_accelerator
  // reports as a missing key.
  while (start <= text.size()) {
    // In "ctrl++" the first cut leaves start at 5, the last index, so this "+" is taken as the key
    // and not as a separator.
    if (start == text.size() - 1 && text[start] == '+' && start > 0) {
      tokens.push_back(text.substr(start, 1));
      break;
    }
    auto plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      tokens.push_back(text.substr(start));
      break;
    }
    tokens.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  return tokens;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty shortcut"));
  auto tokens = split_tokens(text);
  Accelerator accelerator;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    auto name = common::strings::ascii_lower(tokens[i]);
    bool known = false;
    for (const auto& [word, bit] : kModifierNames) {
      if (name == word) {
        // Tested by bit, not by word, so "ctrl+control+a" is refused as well.
        if (accelerator.modifiers & bit) return std::unexpected(fmt::format("modifier \"{}\" given twice in \"{}\"", tokens[i], text));
        accelerator.modifiers |= bit;
        known = true;
      }
    }
    if (!known) return std::unexpected(fmt::format("unknown modifier \"{}\" in \"{}\"", tokens[i], text));
  }
  auto key = tokens.back();
  if (key.empty()) return std::unexpected(fmt::format("no key in \"{}\"", text));
  auto lowered = common::strings::ascii_lower(key);
  for (auto named : kNamedKeys) {
    if (lowered == named) {
      accelerator.key = lowered;
      return accelerator;
    }
  }
  // Validity is checked first so that only well-formed text is counted. A letter followed by a
  // separate combining accent is two scalars and is refused.
  if (!common::utf8::is_valid(key) || common::utf8::count_scalars(key) != 1) {
    return std::unexpected(fmt::format("unknown key \"{}\" in \"{}\"", key, text));
  }
  accelerator.key = lowered;
  return accelerator;
}

std::string to_string(const Accelerator& accelerator) {
  std::string out;
  // The order here fixes the output order: "Shift+Ctrl+A" comes back as "ctrl+shift+a".
  for (auto [bit, name] : {std::pair{Ctrl, "ctrl"}, std::pair{Alt, "alt"}, std::pair{Shift, "shift"},
                           std::pair{Super, "super"}}) {
    if (accelerator.modifiers & bit) {
      out += name;
      out += '+';
    }
  }
  return out + accelerator.key;
}

}  // namespace platform::shortcut
