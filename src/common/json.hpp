// The JSON conventions every module shares: ordered writing with 32-bit floats in their
// shortest form, and a strict reader (exact keys, no duplicates, exact kinds).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace common::json {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Writing

// A 32-bit float as the shortest decimal that reads back to the same float
// (0.05f is written 0.05, not 0.0500000007); null when not finite.
Json from_f32(float value);
// A 64-bit float; null when not finite. Whole numbers keep their ".0".
Json from_f64(double value);

template <class T>
Json from_optional(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, float>) {
    return from_f32(*value);
  } else if constexpr (std::is_same_v<T, double>) {
    return from_f64(*value);
  } else {
    return Json(*value);
  }
}

// No whitespace at all. Invalid UTF-8 in texts is replaced, never thrown.
std::string dump_compact(const Json& value);
// Two-space indentation, ": " after keys, "[]" for empty lists, no final newline.
std::string dump_pretty(const Json& value);

// ---------------------------------------------------------------------------
// Reading

// How deep `parse` lets a document nest (objects and arrays): nothing we read comes
// near it, and the library's copies, comparisons and dumps of a document recurse.
inline constexpr std::size_t kMaxDepth = 64;

// Parses one JSON value in time linear in its size; only whitespace may follow it.
// Unlike the library's own parser, a key given twice in one object is an error, and so
// is nesting deeper than kMaxDepth. Objects keep their keys in the order written.
std::expected<Json, std::string> parse(std::string_view text);

// Where a value of a JSON text ends, found by tracking strings and nesting only: no
// document is built and nothing else is checked (the strict parser reads the value
// afterwards), so a value of any size or depth is passed over in linear time.
struct Extent {
  std::size_t end = 0;    // one past the value's last character
  std::size_t depth = 0;  // the deepest nesting of objects and arrays inside it
};
enum class ExtentError { NoValue, UnterminatedString, UnexpectedEnd };
// `begin` is where the value starts (no whitespace before it).
std::expected<Extent, ExtentError> value_extent(std::string_view text, std::size_t begin);

// One member of an object's top level: the key decoded, the value as its text.
struct Member {
  std::string key;
  std::string_view value;
  std::size_t depth = 0;  // the value's Extent::depth
};

// Walks the top-level members of the object that `text` holds, in the order written
// (repeated keys included), without reading their values. False when the text does
// not start with an object (after whitespace). A syntax error of the object itself is
// "syntax error at offset {}: {}", where `whole` names the text ("the arguments").
std::expected<bool, std::string> for_each_member(std::string_view text, std::string_view whole,
                                                 const std::function<void(Member&)>& visit);

// How a value appears in error texts: `string "20"`, `integer \`-1\``, `map`, ...
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

// Decoding a value of type T. Built-in kinds are specialised here; a record type
// provides `read_json(const Json&, std::type_identity<T>)` in its own namespace.
template <class T>
struct Decoder {
  static std::expected<T, std::string> decode(const Json& value) {
    return read_json(value, std::type_identity<T>{});
  }
};

template <class T>
std::expected<T, std::string> decode(const Json& value) {
  return Decoder<T>::decode(value);
}

template <>
struct Decoder<std::string> {
  static std::expected<std::string, std::string> decode(const Json& value);
};
template <>
struct Decoder<bool> {
  static std::expected<bool, std::string> decode(const Json& value);
};
template <>
struct Decoder<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> decode(const Json& value);
};
template <>
struct Decoder<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> decode(const Json& value);
};
template <>
struct Decoder<std::int64_t> {
  static std::expected<std::int64_t, std::string> decode(const Json& value);
};
template <>
struct Decoder<float> {
  static std::expected<float, std::string> decode(const Json& value);
};
template <>
struct Decoder<double> {
  static std::expected<double, std::string> decode(const Json& value);
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const Json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto inner = Decoder<T>::decode(value);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>{std::move(*inner)};
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = Decoder<T>::decode(element);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// Reads the fields of one record: from a JSON object (keys matched exactly,
// unknown keys skipped) or, where allowed, from the positional array of its values
// in declared order. `what` names the record in errors ("struct AppSettings").
class RecordReader {
 public:
  enum class Positional { Allowed, Refused };

  static std::expected<RecordReader, std::string> open(const Json& value, std::string_view what,
                                                       std::vector<std::string_view> fields,
                                                       Positional positional = Positional::Allowed);

  // The value under `key`, or nullptr when it is missing.
  const Json* find(std::string_view key) const;

  // A key that must be present.
  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return std::unexpected(fmt_missing(key));
    return decode<T>(*value);
  }

  // A key that falls back to `fallback` when missing (null is a wrong kind here).
  template <class T>
  std::expected<T, std::string> or_value(std::string_view key, T fallback) const {
    const Json* value = find(key);
    if (!value) return fallback;
    return decode<T>(*value);
  }

  // An optional key: missing or null reads as absent.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return std::optional<T>{};
    return decode<std::optional<T>>(*value);
  }

 private:
  RecordReader(const Json& value, std::vector<std::string_view> fields)
      : value_(&value), fields_(std::move(fields)) {}
  static std::string fmt_missing(std::string_view key);

  const Json* value_;
  std::vector<std::string_view> fields_;
};

// One value of an enumeration with its text form.
template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& expected);

// The value whose text is exactly `text` (case-sensitive), if any.
template <class E, std::size_t N>
std::optional<E> enum_from_text(std::string_view text, const std::array<EnumText<E>, N>& table) {
  for (const auto& entry : table) {
    if (entry.text == text) return entry.value;
  }
  return std::nullopt;
}

// Reads an enumeration from its text, or from the single-key object form {"text": null}.
template <class E, std::size_t N>
std::expected<E, std::string> decode_enum(const Json& value, const std::array<EnumText<E>, N>& table,
                                          std::string_view what) {
  const std::string* text = nullptr;
  if (value.is_string()) {
    text = value.get_ptr<const std::string*>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    text = &value.begin().key();
  } else {
    return std::unexpected(invalid_type(value, what));
  }
  if (auto value_of_text = enum_from_text(*text, table)) return *value_of_text;
  std::vector<std::string_view> names;
  for (const auto& entry : table) names.push_back(entry.text);
  return std::unexpected(unknown_variant(*text, names));
}

template <class E, std::size_t N>
std::string_view enum_text(E value, const std::array<EnumText<E>, N>& table) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.text;
  }
  return {};
}

}  // namespace common::json
