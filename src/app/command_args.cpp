// Reading the argument object: top-level keys become values or bytes.
#include "app/command_args.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/strings.hpp"

namespace app::commands {
namespace {

using common::json::Json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A reader of the top-level object only: each value's extent is found by a scan that
// tracks strings and nesting, then that value alone goes through the strict parser
// (which also catches keys repeated inside it); byte arrays are read number by number.
class TopLevelReader {
 public:
  TopLevelReader(std::string_view text, const std::vector<std::string_view>& byte_keys, Json& object,
                 std::map<std::string, std::string, std::less<>>& key_errors,
                 std::map<std::string, std::string, std::less<>>& byte_values)
      : text_(text), byte_keys_(byte_keys), object_(object), key_errors_(key_errors), byte_values_(byte_values) {}

  // The syntax error of the whole text, if any.
  std::optional<std::string> read() {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '{') {
      // Not an object: it carries no arguments, if it is JSON at all.
      auto parsed = common::json::parse(text_);
      if (!parsed) return parsed.error();
      return std::nullopt;
    }
    ++pos_;
    skip_space();
    if (peek() == '}') return finish();
    for (;;) {
      skip_space();
      auto key = read_key();
      if (!key) return key.error();
      skip_space();
      if (peek() != ':') return syntax("expected ':'");
      ++pos_;
      skip_space();
      const bool repeated = !seen_.insert(*key).second;
      if (repeated) key_errors_.try_emplace(*key, fmt::format("duplicate field `{}`", *key));
      const bool is_bytes = std::ranges::find(byte_keys_, std::string_view(*key)) != byte_keys_.end();
      if (is_bytes && !repeated && peek() == '[' && read_bytes(*key)) {
        // read as bytes
      } else {
        const auto begin = pos_;
        if (auto skipped = skip_value(); !skipped) return skipped.error();
        if (!repeated) {
          // A bad value fails its own key only: keys no argument reads are ignored.
          auto value = common::json::parse(text_.substr(begin, pos_ - begin));
          if (!value) {
            key_errors_.try_emplace(*key, value.error());
          } else {
            if (is_bytes) {
              if (auto error = first_byte_error(*value)) key_errors_.try_emplace(*key, *error);
            }
            object_[*key] = std::move(*value);
          }
        }
      }
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') return finish();
      return syntax("expected ',' or '}'");
    }
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  std::string syntax(std::string_view what) const {
    return fmt::format("syntax error at offset {}: {}", pos_, what);
  }

  std::optional<std::string> finish() {
    ++pos_;
    skip_space();
    if (pos_ != text_.size()) return syntax("expected the end of the arguments");
    return std::nullopt;
  }

  // Moves past a string starting at pos_ (a quote); false when it never ends.
  bool skip_string() {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  std::expected<std::string, std::string> read_key() {
    if (peek() != '"') return std::unexpected(syntax("expected a key"));
    const auto begin = pos_;
    if (!skip_string()) return std::unexpected(syntax("unterminated key"));
    auto key = common::json::parse(text_.substr(begin, pos_ - begin));
    if (!key) return std::unexpected(key.error());
    return key->get<std::string>();
  }

  // Moves past one value; the strict parser checks it afterwards.
  std::expected<void, std::string> skip_value() {
    const auto begin = pos_;
    const char first = peek();
    if (first == '"') {
      if (!skip_string()) return std::unexpected(syntax("unterminated string"));
      return {};
    }
    if (first == '{' || first == '[') {
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
          if (!skip_string()) return std::unexpected(syntax("unterminated string"));
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return {};
        }
      }
      return std::unexpected(syntax("unexpected end of the arguments"));
    }
    while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
           text_[pos_] != ']') {
      ++pos_;
    }
    if (pos_ == begin) return std::unexpected(syntax("expected a value"));
    return {};
  }

  // The fast road for an array of plain integers 0 to 255. Anything else (a sign, a
  // fraction, another kind) leaves pos_ where it was and answers false, so the value
  // is read as a document and its first bad element reported.
  bool read_bytes(const std::string& key) {
    const auto begin = pos_;
    std::string bytes;
    bytes.reserve((text_.size() - pos_) / 3);
    ++pos_;
    skip_space();
    if (peek() == ']') {
      ++pos_;
      byte_values_[key] = std::move(bytes);
      return true;
    }
    for (;;) {
      skip_space();
      unsigned value = 0;
      std::size_t digits = 0;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && digits < 4) {
        value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
        ++pos_;
        ++digits;
      }
      const bool leading_zero = digits > 1 && text_[pos_ - digits] == '0';
      if (digits == 0 || digits == 4 || value > 255 || leading_zero) break;
      bytes.push_back(static_cast<char>(value));
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        byte_values_[key] = std::move(bytes);
        return true;
      }
      break;
    }
    pos_ = begin;
    return false;
  }

  // What a reader of bytes says about a value that is not a plain list of them.
  static std::optional<std::string> first_byte_error(const Json& value) {
    if (!value.is_array()) return std::nullopt;  // the kind error comes when the key is read
    for (const auto& element : value) {
      if (element.is_number_unsigned()) {
        if (element.get<std::uint64_t>() > 255) {
          return fmt::format("invalid value: integer `{}`, expected u8", element.get<std::uint64_t>());
        }
      } else if (element.is_number_integer()) {
        return fmt::format("invalid value: integer `{}`, expected u8", element.get<std::int64_t>());
      } else {
        return common::json::invalid_type(element, "u8");
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  const std::vector<std::string_view>& byte_keys_;
  Json& object_;
  std::map<std::string, std::string, std::less<>>& key_errors_;
  std::map<std::string, std::string, std::less<>>& byte_values_;
  std::set<std::string, std::less<>> seen_;
  std::size_t pos_ = 0;
};

}  // namespace

Args Args::parse(std::string_view command, std::string_view args_json, const std::vector<std::string_view>& byte_keys) {
  Args args;
  args.command_ = std::string(command);
  if (common::strings::trim_ascii(args_json).empty()) return args;
  TopLevelReader reader(args_json, byte_keys, args.object_, args.key_errors_, args.byte_values_);
  args.parse_error_ = reader.read();
  return args;
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string Args::missing_reason(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::expected<const common::json::Json*, std::string> Args::lookup(std::string_view key) const {
  if (parse_error_) return std::unexpected(invalid(key, *parse_error_));
  if (auto error = key_errors_.find(key); error != key_errors_.end()) return std::unexpected(invalid(key, error->second));
  auto found = object_.find(key);
  if (found == object_.end()) return nullptr;
  return &*found;
}

std::expected<std::string, std::string> Args::bytes(std::string_view key) {
  auto value = lookup(key);
  if (!value) return std::unexpected(value.error());
  if (auto collected = byte_values_.find(key); collected != byte_values_.end()) return std::move(collected->second);
  if (!*value) return std::unexpected(invalid(key, missing_reason(key)));
  return std::unexpected(invalid(key, common::json::invalid_type(**value, "a sequence")));
}

}  // namespace app::commands
