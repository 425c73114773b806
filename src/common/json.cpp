// Strict JSON reading and the shared writing rules.
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace common::json {

Json from_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest text that reads back to this float, re-read as a double: the
  // library then prints that double in its own shortest form, which is the same text.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc{}) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(buffer, nullptr);
}

Json from_f64(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

struct DuplicateKey {
  std::string key;
};

std::string strip_library_prefix(std::string message) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  if (!message.empty() && message.front() == '[') {
    auto close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return message;
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
  std::vector<std::set<std::string, std::less<>>> open_objects;
  Json::parser_callback_t track_keys = [&open_objects](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open_objects.back().insert(key).second) throw DuplicateKey{std::move(key)};
        break;
      }
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), track_keys, true, false);
  } catch (const DuplicateKey& duplicate) {
    return std::unexpected(fmt::format("duplicate field `{}`", duplicate.key));
  } catch (const Json::exception& error) {
    return std::unexpected(strip_library_prefix(error.what()));
  }
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", dump_compact(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& expected) {
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", got, list);
}

std::expected<std::string, std::string> Decoder<std::string>::decode(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> Decoder<bool>::decode(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

namespace {

template <class U>
std::expected<U, std::string> decode_unsigned(const Json& value, std::string_view name) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<U>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", number, name));
    }
    return static_cast<U>(number);
  }
  if (value.is_number_integer()) {
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), name));
  }
  return std::unexpected(invalid_type(value, name));
}

}  // namespace

std::expected<std::uint32_t, std::string> Decoder<std::uint32_t>::decode(const Json& value) {
  return decode_unsigned<std::uint32_t>(value, "u32");
}

std::expected<std::uint64_t, std::string> Decoder<std::uint64_t>::decode(const Json& value) {
  return decode_unsigned<std::uint64_t>(value, "u64");
}

std::expected<std::int64_t, std::string> Decoder<std::int64_t>::decode(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", number));
    }
    return static_cast<std::int64_t>(number);
  }
  return std::unexpected(invalid_type(value, "i64"));
}

std::expected<float, std::string> Decoder<float>::decode(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f32"));
  return static_cast<float>(value.get<double>());
}

std::expected<double, std::string> Decoder<double>::decode(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

std::expected<RecordReader, std::string> RecordReader::open(const Json& value, std::string_view what,
                                                            std::vector<std::string_view> fields,
                                                            Positional positional) {
  if (value.is_object()) return RecordReader(value, std::move(fields));
  if (value.is_array() && positional == Positional::Allowed) {
    if (value.size() != fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                                         what, fields.size()));
    }
    return RecordReader(value, std::move(fields));
  }
  return std::unexpected(invalid_type(value, what));
}

const Json* RecordReader::find(std::string_view key) const {
  if (value_->is_object()) {
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == key) return &(*value_)[i];
  }
  return nullptr;
}

std::string RecordReader::fmt_missing(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

}  // namespace common::json
