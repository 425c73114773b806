// The arguments of one page call: the JSON object the page sent, read key by key in
// the order a command takes them, with the exact texts of an argument error. Byte
// arrays (a whole file, tens of megabytes of JSON integers) are read straight into
// bytes while the text is parsed, never into a document.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace app::commands {

class Args {
 public:
  // Parses the call's argument text, in time linear in its size. Keys listed in
  // `byte_keys` are collected as bytes when their value is an array; every other key
  // becomes a JSON value. Duplicate keys, also inside a value, count against the
  // top-level key they belong to, and so do values nested deeper than the JSON reader
  // allows, texts that are not UTF-8, and texts past the natural bound of their key
  // (paths and file names 4096 bytes; ids, model, view and language names, modes and
  // formats 256 bytes).
  static Args parse(std::string_view command, std::string_view args_json,
                    const std::vector<std::string_view>& byte_keys = {});

  // "invalid args `{key}` for command `{command}`: {reason}"
  std::string invalid(std::string_view key, std::string_view reason) const;

  // A required value: missing gives "command {} missing required key {}"; null or a
  // wrong kind give the reader's type error.
  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(invalid(key, missing_reason(key)));
    auto decoded = common::json::decode<T>(**value);
    if (!decoded) return std::unexpected(invalid(key, decoded.error()));
    return decoded;
  }

  // An optional value: null or missing is absent.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::optional<T>{};
    auto decoded = common::json::decode<std::optional<T>>(**value);
    if (!decoded) return std::unexpected(invalid(key, decoded.error()));
    return decoded;
  }

  // Several required texts, read in the order given; the first failure ends the reading.
  template <std::size_t N>
  std::expected<std::array<std::string, N>, std::string> texts(const std::array<std::string_view, N>& keys) const {
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) {
      auto text = required<std::string>(keys[i]);
      if (!text) return std::unexpected(text.error());
      out[i] = std::move(*text);
    }
    return out;
  }

  // A key listed as a byte key: the file's bytes (a JSON array of integers 0 to 255).
  std::expected<std::string, std::string> bytes(std::string_view key);

 private:
  // The value under `key` (nullptr when missing), or the argument error that the key
  // already carries (duplicate, malformed text).
  std::expected<const common::json::Json*, std::string> lookup(std::string_view key) const;
  std::string missing_reason(std::string_view key) const;

  std::string command_;
  std::map<std::string, common::json::Json, std::less<>> values_;
  std::map<std::string, std::string, std::less<>> key_errors_;
  std::map<std::string, std::string, std::less<>> byte_values_;
  std::optional<std::string> parse_error_;
};

}  // namespace app::commands
