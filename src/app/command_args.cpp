// Reading the argument object: top-level keys become values or bytes.
#include "app/command_args.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/strings.hpp"

namespace app::commands {
namespace {

using common::json::Json;

// Texts with a natural bound on their size, by key. A longer one is refused before its
// value is even decoded: a hundred megabytes sent as an id cost no more than a short id.
struct TextBound {
  std::string_view key;
  std::size_t max_bytes;
  std::string_view what;
};
// The kernel's PATH_MAX: no longer path can be opened.
constexpr std::size_t kPathBytes = 4096;
// Session and capture ids, model, view and language names, modes and formats.
constexpr std::size_t kNameBytes = 256;
constexpr std::array<TextBound, 11> kTextBounds{{
    {"path", kPathBytes, "a path"},
    {"inputPath", kPathBytes, "a path"},
    {"outputPath", kPathBytes, "a path"},
    {"fileName", kPathBytes, "a file name"},
    {"id", kNameBytes, "an identifier"},
    {"modelName", kNameBytes, "a model name"},
    {"view", kNameBytes, "a view name"},
    {"target", kNameBytes, "a language"},
    {"source", kNameBytes, "a language"},
    {"mode", kNameBytes, "a mode"},
    {"format", kNameBytes, "a format"},
}};

const TextBound* bound_of(std::string_view key) {
  const auto found = std::ranges::find(kTextBounds, key, &TextBound::key);
  return found == kTextBounds.end() ? nullptr : &*found;
}

std::string too_long(const TextBound& bound) {
  return fmt::format("{} is at most {} bytes long", bound.what, bound.max_bytes);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The fast road for an array of plain integers 0 to 255 (the whole value, brackets
// included). Anything else (a sign, a fraction, another kind) answers nothing, so the
// value is read as a document and its first bad element reported.
std::optional<std::string> read_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 3);
  const char* at = text.data() + 1;  // past '['
  const char* const end = text.data() + text.size();
  const auto skip_space = [end](const char* from) {
    while (from < end && is_space(*from)) ++from;
    return from;
  };
  at = skip_space(at);
  if (at < end && *at == ']') return at + 1 == end ? std::optional(std::move(bytes)) : std::nullopt;
  for (;;) {
    at = skip_space(at);
    const char* const first = at;
    unsigned value = 0;
    while (at < end && *at >= '0' && *at <= '9' && at - first < 4) value = value * 10 + static_cast<unsigned>(*at++ - '0');
    const auto digits = at - first;
    if (digits == 0 || digits == 4 || value > 255 || (digits > 1 && *first == '0')) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
    at = skip_space(at);
    if (at < end && *at == ',') {
      ++at;
      continue;
    }
    if (at + 1 == end && *at == ']') return bytes;
    return std::nullopt;
  }
}

// What a reader of bytes says about a value that is not a plain list of them.
std::optional<std::string> first_byte_error(const Json& value) {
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

}  // namespace

Args Args::parse(std::string_view command, std::string_view args_json, const std::vector<std::string_view>& byte_keys) {
  Args args;
  args.command_ = std::string(command);
  if (common::strings::trim_ascii(args_json).empty()) return args;
  // Only the top level is taken apart here; each value alone then goes through the
  // strict parser (which also catches keys repeated inside it), so a bad value fails
  // its own key only and keys no argument reads are ignored.
  std::set<std::string, std::less<>> seen;
  auto walked = common::json::for_each_member(args_json, "the arguments", [&](common::json::Member& member) {
    const std::string& key = member.key;
    if (!seen.insert(key).second) {
      args.key_errors_.try_emplace(key, fmt::format("duplicate field `{}`", key));
      return;
    }
    const TextBound* bound = bound_of(key);
    // A JSON escape takes at most six characters for one byte of the text.
    if (bound && member.value.starts_with('"') && member.value.size() > 6 * bound->max_bytes + 2) {
      args.key_errors_.try_emplace(key, too_long(*bound));
      return;
    }
    const bool is_bytes = std::ranges::find(byte_keys, std::string_view(key)) != byte_keys.end();
    if (is_bytes && member.value.starts_with('[')) {
      if (auto bytes = read_bytes(member.value)) {
        args.byte_values_.emplace(key, std::move(*bytes));
        return;
      }
    }
    auto value = common::json::parse(member.value);
    if (!value) {
      args.key_errors_.try_emplace(key, value.error());
      return;
    }
    if (is_bytes) {
      if (auto error = first_byte_error(*value)) args.key_errors_.try_emplace(key, *error);
    }
    if (bound && value->is_string() && value->get_ref<const std::string&>().size() > bound->max_bytes) {
      args.key_errors_.try_emplace(key, too_long(*bound));
    }
    args.values_.emplace(key, std::move(*value));
  });
  if (!walked) {
    args.parse_error_ = walked.error();
  } else if (!*walked) {
    // Not an object: it carries no arguments, if it is JSON at all.
    if (auto parsed = common::json::parse(args_json); !parsed) args.parse_error_ = parsed.error();
  }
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
  auto found = values_.find(key);
  if (found == values_.end()) return nullptr;
  return &found->second;
}

std::expected<std::string, std::string> Args::bytes(std::string_view key) {
  auto value = lookup(key);
  if (!value) return std::unexpected(value.error());
  if (auto collected = byte_values_.find(key); collected != byte_values_.end()) return std::move(collected->second);
  if (!*value) return std::unexpected(invalid(key, missing_reason(key)));
  return std::unexpected(invalid(key, common::json::invalid_type(**value, "a sequence")));
}

}  // namespace app::commands
