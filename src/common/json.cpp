// Strict JSON reading and the shared writing rules.
#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace common::json {

// Works in text: the float is printed in its own shortest form and that text is parsed as a
// double. Widening directly would keep the float's rounding error, so 0.05f would be written as
// 0.05000000074505806 instead of 0.05.
Json from_f32(float value) {
  // JSON has no spelling for NaN or infinity, so both become null.
  if (!std::isfinite(value)) return nullptr;
  // The shortest text that reads back to this float, re-read as a double: the
  // library then prints that double in its own shortest form, which is the same text.
  char buffer[64];
  // Without a format or precision argument, to_chars picks the shortest text that round-trips. A
  // float needs far fewer than 64 characters, which leaves room for the terminator that strtod
  // needs.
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

std::string strip_library_prefix(std::string message) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  if (!message.empty() && message.front() == '[') {
    auto close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return message;
}

// The library's lexer tells bytes that are not UTF-8, and \u escapes of lone
// surrogates (which no UTF-8 text can hold), in words of its own.
bool is_utf8_error(std::string_view message) {
  // Matches the library's wording literally. If a library upgrade rewords these messages,
  // parse_error passes the raw text on instead of the short one.
  return message.find("ill-formed UTF-8 byte") != std::string_view::npos ||
         message.find("invalid string: surrogate U+") != std::string_view::npos;
}

// Builds the document from the library's parse events. The library's own builder adds
// every key of an object through the ordered map's insert, which first searches all
// keys before it: quadratic in the number of keys. Here a key is appended after a
// check for repeats (a scan of a small object, a hash set for a large one).
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Each handler returns true to continue; false makes sax_parse stop and return false itself.
  // Except for the refused binary kind, scalars go through put().
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
  // The event interface hands over its string by non-const reference so that it can be moved out,
  // which saves a copy per string.
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t&) { return false; }  // JSON text has none

  // The size argument is ignored because JSON text does not announce how many elements follow.
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The parser reports a key only directly inside an object, so the innermost open container is
  // that object and get_ref cannot meet another kind.
  bool key(string_t& key) {
    auto& object = open_.back();
    auto& members = object.value->get_ref<Json::object_t&>();
    // A filled set means the object has already reached kHashedFrom keys. From then on a single
    // insert both checks for a repeat and records the key.
    if (!object.keys.empty()) {
      if (!object.keys.insert(key).second) return fail(fmt::format("duplicate field `{}`", key));
    } else {
      for (const auto& member : members) {
        if (member.first == key) return fail(fmt::format("duplicate field `{}`", key));
      }
      // With 15 members stored, the 16th key triggers this: the 15 old keys and the new one enter
      // the set, and the 17th key takes the hashed branch. It has to happen before the key is
      // moved from below.
      if (members.size() + 1 >= kHashedFrom) {
        for (const auto& member : members) object.keys.insert(member.first);
        object.keys.insert(key);
      }
    }
    // Appended to the map's vector directly: its own insert would search again.
    members.Json::object_t::Container::emplace_back(std::move(key), nullptr);
    // Taken after the append, since growing the vector may move its elements. The null just stored
    // is a placeholder that the next value event overwrites through place().
    slot_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    // The first error wins, so a later report cannot replace the text already kept.
    if (!error_) {
      auto message = strip_library_prefix(error.what());
      error_ = is_utf8_error(message) ? std::string("not valid UTF-8 text") : std::move(message);
    }
    return false;
  }

  // Moves the document out, so call it once, after a parse that succeeded.
  Json take() { return std::move(root_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  static constexpr std::size_t kHashedFrom = 16;

  // The pointer does not own anything: it refers to a container already sitting in its final place
  // inside root_.
  struct Open {
    Json* value;
    std::unordered_set<std::string> keys;  // filled once the object has kHashedFrom keys
  };

  // Where the next value goes: the root, the end of the open array, or the slot of the
  // key just read. Containers only grow at their end, so the pointers to the open ones
  // (each the last element of the one before) stay valid.
  Json* place(Json value) {
    // Nothing is open only for the outermost value, which becomes the document itself.
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* container = open_.back().value;
    if (container->is_array()) {
      auto& elements = container->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    // Checked before the container is placed: with kMaxDepth at 64, the 64th nested level is
    // accepted and the 65th is refused.
    if (open_.size() >= kMaxDepth) return fail(fmt::format("nested deeper than {} levels", kMaxDepth));
    // The container is placed while still empty and then filled through the returned pointer, so
    // closing it copies nothing.
    open_.push_back({place(std::move(container)), {}});
    return true;
  }
  bool close() {
    // Dropping the entry is enough, because the finished container is already attached to its
    // parent. This also frees the key set.
    open_.pop_back();
    return true;
  }
  // Returns false so that a handler can record its error and stop the parser in one statement.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Json root_;
  std::vector<Open> open_;
  // Meaningful only between a key and its value; the next key sets it again.
  Json* slot_ = nullptr;
  std::optional<std::string> error_;
};

// Exactly the four whitespace characters of JSON. std::isspace would also accept vertical tab and
// form feed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// One past the closing quote of the string whose opening quote is at `quote`, or npos.
// A quote closes the string when an even number of backslashes comes before it.
std::size_t string_end(std::string_view text, std::size_t quote) {
  std::size_t from = quote + 1;
  for (;;) {
    // The bounds test comes first because the unsigned subtraction would wrap if `from` were past
    // the end.
    const void* found = from < text.size() ? std::memchr(text.data() + from, '"', text.size() - from) : nullptr;
    if (!found) return std::string_view::npos;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    // In "a\"b" the quote at index 3 follows one backslash, so the search goes on and the quote at
    // index 5 gives 6. In "a\\" two backslashes precede the last quote, which closes the string. A
    // run of backslashes ends at the previous quote at the latest, so none is counted twice and
    // the scan stays linear.
    std::size_t backslashes = 0;
    while (at - backslashes > quote + 1 && text[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at + 1;
    from = at + 1;
  }
}

// The characters a container's scan stops at; everything else is passed over.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> table{};
  // Commas and colons are left out because they do not change the nesting. The unsigned type keeps
  // table indexes within 0 to 255.
  for (unsigned char c : {'"', '{', '}', '[', ']'}) table[c] = true;
  return table;
}();

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
  Builder builder;
  const bool parsed =
      Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                      /*ignore_comments=*/false);
  // The fallback text covers a handler that returned false without recording an error, as binary()
  // does.
  if (!parsed) return std::unexpected(builder.error().value_or("invalid JSON"));
  return builder.take();
}

std::expected<Extent, ExtentError> value_extent(std::string_view text, std::size_t begin) {
  // A start at or past the end reads as '\0', which falls through to the scalar scan and ends
  // there as NoValue.
  const char first = begin < text.size() ? text[begin] : '\0';
  if (first == '"') {
    const auto end = string_end(text, begin);
    if (end == std::string_view::npos) return std::unexpected(ExtentError::UnterminatedString);
    return Extent{end, 0};
  }
  if (first == '{' || first == '[') {
    // For {"a":[1,2]} the depth goes 1, 2, 1, 0 and the result is end 11, depth 2. The first
    // character is an opener, so depth is at least 1 whenever a closer is met and cannot wrap
    // below zero.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t pos = begin;
    while (pos < text.size()) {
      const char c = text[pos];
      if (!kStructural[static_cast<unsigned char>(c)]) {
        ++pos;
      } else if (c == '"') {
        // A string is jumped over whole, so brackets and braces inside it do not count.
        pos = string_end(text, pos);
        if (pos == std::string_view::npos) return std::unexpected(ExtentError::UnterminatedString);
      } else {
        ++pos;
        if (c == '{' || c == '[') {
          // Either closer matches either opener here: [} counts as a complete value of two
          // characters, and only the strict parser refuses it.
          deepest = std::max(deepest, ++depth);
        } else if (--depth == 0) {
          return Extent{pos, deepest};
        }
      }
    }
    return std::unexpected(ExtentError::UnexpectedEnd);
  }
  // A scalar runs up to whitespace, a comma or a closer and is not checked, so tru is returned as
  // a value. In {"a":} nothing precedes the closer, which gives NoValue.
  std::size_t pos = begin;
  while (pos < text.size() && !is_space(text[pos]) && text[pos] != ',' && text[pos] != '}' && text[pos] != ']') ++pos;
  if (pos == begin) return std::unexpected(ExtentError::NoValue);
  return Extent{pos, 0};
}

std::expected<bool, std::string> for_each_member(std::string_view text, std::string_view whole,
                                                 const std::function<void(Member&)>& visit) {
  std::size_t pos = skip_space(text, 0);
  if (pos >= text.size() || text[pos] != '{') return false;
  // Captures pos by reference, so the offset reported is the one at the time of the call. Paths
  // that run out of text therefore set pos to the end first.
  const auto syntax = [&pos](std::string_view what) {
    return std::unexpected(fmt::format("syntax error at offset {}: {}", pos, what));
  };
  pos = skip_space(text, pos + 1);
  // The empty object is handled before the loop because the loop demands a key each time round.
  // That is also why {"a":1,} fails at offset 7 with "expected a key".
  if (pos < text.size() && text[pos] == '}') {
    pos = skip_space(text, pos + 1);
    if (pos != text.size()) return syntax(fmt::format("expected the end of {}", whole));
    return true;
  }
  for (;;) {
    pos = skip_space(text, pos);
    if (pos >= text.size() || text[pos] != '"') return syntax("expected a key");
    const auto key_begin = pos;
    const auto key_end = string_end(text, pos);
    if (key_end == std::string_view::npos) {
      pos = text.size();
      return syntax("unterminated key");
    }
    Member member;
    // key_end is one past the closing quote, so two is subtracted to drop both quotes: in {"a":1}
    // the key spans 1 to 4 and raw is the one character at 2.
    const auto raw = text.substr(key_begin + 1, key_end - key_begin - 2);
    // Plain keys (printable ASCII, no escapes) are taken as written; the others go
    // through the strict parser, which decodes escapes and checks the UTF-8.
    if (std::ranges::all_of(raw, [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; })) {
      member.key = std::string(raw);
    } else {
      // The quotes are passed along so that the parser sees a complete JSON string. Its error is
      // returned as is, without the offset prefix.
      auto key = parse(text.substr(key_begin, key_end - key_begin));
      if (!key) return std::unexpected(key.error());
      member.key = key->get<std::string>();
    }
    pos = skip_space(text, key_end);
    if (pos >= text.size() || text[pos] != ':') return syntax("expected ':'");
    pos = skip_space(text, pos + 1);
    const auto extent = value_extent(text, pos);
    if (!extent) {
      if (extent.error() == ExtentError::NoValue) return syntax("expected a value");
      pos = text.size();
      if (extent.error() == ExtentError::UnterminatedString) return syntax("unterminated string");
      return syntax(fmt::format("unexpected end of {}", whole));
    }
    // A view into the caller's text, valid only while that text lives.
    member.value = text.substr(pos, extent->end - pos);
    member.depth = extent->depth;
    pos = skip_space(text, extent->end);
    // Called before the separator after the value is checked, so members may already have been
    // visited when an error is returned: {"a":1 "b":2} visits a and then fails. pos has already
    // moved on, so whatever the visitor does to the member does not affect the walk.
    visit(member);
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < text.size() && text[pos] == '}') {
      pos = skip_space(text, pos + 1);
      if (pos != text.size()) return syntax(fmt::format("expected the end of {}", whole));
      return true;
    }
    return syntax("expected ',' or '}'");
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
      // Uses the library's own number text, which keeps the ".0" of a whole floating point value.
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      // Dumping adds the quotes and escapes, so control characters cannot break up the error line.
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
  // A string 20 where a u32 is expected gives: invalid type: string "20", expected u32.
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
  // Tested first because is_number_integer is also true for unsigned values. The parser stores
  // non-negative integers as unsigned and negative ones as signed.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    // Refuses 4294967296 for u32 instead of letting the cast wrap it to 0. For u64 the condition
    // cannot be true.
    if (number > std::numeric_limits<U>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", number, name));
    }
    return static_cast<U>(number);
  }
  // A negative number is the right kind but out of range, so it reports "invalid value" rather
  // than "invalid type".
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
    // Values from 9223372036854775808 up fit only the unsigned type; the cast below would turn
    // them negative.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", number));
    }
    return static_cast<std::int64_t>(number);
  }
  return std::unexpected(invalid_type(value, "i64"));
}

std::expected<float, std::string> Decoder<float>::decode(const Json& value) {
  // Integers pass as well, so 1 reads as 1.0f.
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
  // The reader keeps a pointer to the value and views of the field names, so both must outlive it.
  // Missing keys are not noticed here but when a field is read.
  if (value.is_object()) return RecordReader(value, std::move(fields));
  if (value.is_array() && positional == Positional::Allowed) {
    // The array form has no names, so every declared field must be present. find() relies on the
    // equal lengths when it indexes the array.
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
  // A name's position in fields_ is its index in the array: with fields a and b, key b reads
  // element 1. An undeclared key gives nullptr here, whereas the object form looks up whatever key
  // it is given.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == key) return &(*value_)[i];
  }
  return nullptr;
}

std::string RecordReader::fmt_missing(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

}  // namespace common::json
