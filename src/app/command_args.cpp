// A SAX reader of the argument object: top-level keys become values or bytes.
#include "app/command_args.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/strings.hpp"

namespace app::commands {
namespace {

using common::json::Json;

class ArgsHandler final : public nlohmann::json_sax<Json> {
 public:
  ArgsHandler(Json& object, std::map<std::string, std::string, std::less<>>& key_errors,
              std::map<std::string, std::string, std::less<>>& byte_values, const std::vector<std::string_view>& byte_keys)
      : object_(object), key_errors_(key_errors), byte_values_(byte_values), byte_keys_(byte_keys) {}

  std::optional<std::string> failure;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override {
    if (mode_ == Mode::Bytes && depth_ == 2) {
      byte_error(fmt::format("invalid value: integer `{}`, expected u8", value));
      return true;
    }
    return scalar(value);
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (mode_ == Mode::Bytes && depth_ == 2) {
      if (value > 255) {
        byte_error(fmt::format("invalid value: integer `{}`, expected u8", value));
      } else if (!byte_failed_) {
        bytes_.push_back(static_cast<char>(value));
      }
      return true;
    }
    return scalar(value);
  }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool string(string_t& value) override { return scalar(std::move(value)); }
  bool binary(binary_t& value) override { return scalar(Json::binary(value)); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && mode_ == Mode::BytesPending) {
      mode_ = Mode::Bytes;
      bytes_.clear();
      byte_failed_ = false;
      ++depth_;
      return true;
    }
    return open(Json::array());
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    if (depth_ == 1 && top_is_object_) {
      if (!top_keys_.insert(key).second) {
        // The second value of a repeated key is not read; the key itself fails.
        note_key_error(key, fmt::format("duplicate field `{}`", key));
        current_key_ = key;
        mode_ = Mode::Skip;
        return true;
      }
      current_key_ = key;
      mode_ = std::ranges::find(byte_keys_, std::string_view(key)) != byte_keys_.end() ? Mode::BytesPending
                                                                                         : Mode::Dom;
      return true;
    }
    if (mode_ == Mode::Dom && !object_keys_.empty()) {
      if (!object_keys_.back().insert(key).second) note_key_error(current_key_, fmt::format("duplicate field `{}`", key));
      pending_key_ = key;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    std::string message = error.what();
    if (!message.empty() && message.front() == '[') {
      auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    failure = std::move(message);
    return false;
  }

 private:
  enum class Mode { Dom, BytesPending, Bytes, Skip, Ignore };

  void note_key_error(const std::string& key, std::string error) { key_errors_.try_emplace(key, std::move(error)); }

  void byte_error(std::string error) {
    if (byte_failed_) return;
    byte_failed_ = true;
    note_key_error(current_key_, std::move(error));
  }

  bool scalar(Json value) {
    if (depth_ == 0) {
      // A top-level value that is not an object carries no arguments.
      return true;
    }
    if (mode_ == Mode::Bytes) {
      if (depth_ == 2) byte_error(common::json::invalid_type(value, "u8"));
      return true;
    }
    if (mode_ == Mode::Skip || mode_ == Mode::Ignore) return true;
    if (mode_ == Mode::BytesPending) mode_ = Mode::Dom;  // not an array: the reader reports its kind
    insert(std::move(value));
    return true;
  }

  bool open(Json container) {
    const bool is_object = container.is_object();
    if (depth_ == 0) {
      ++depth_;
      if (is_object) {
        top_is_object_ = true;
      } else {
        mode_ = Mode::Ignore;
      }
      return true;
    }
    ++depth_;
    if (mode_ == Mode::Bytes) {
      if (depth_ == 3) byte_error(common::json::invalid_type(container, "u8"));
      return true;
    }
    if (mode_ == Mode::Skip || mode_ == Mode::Ignore) return true;
    if (mode_ == Mode::BytesPending) mode_ = Mode::Dom;
    Json* placed = insert(std::move(container));
    stack_.push_back(placed);
    if (is_object) object_keys_.emplace_back();
    return true;
  }

  bool close() {
    --depth_;
    if (mode_ == Mode::Bytes) {
      if (depth_ == 1) {
        if (!byte_failed_) byte_values_[current_key_] = std::move(bytes_);
        bytes_ = {};
        mode_ = Mode::Dom;
      }
      return true;
    }
    if (mode_ == Mode::Skip || mode_ == Mode::Ignore || depth_ == 0) return true;
    if (!stack_.empty()) {
      if (stack_.back()->is_object()) object_keys_.pop_back();
      stack_.pop_back();
    }
    return true;
  }

  // Places a value of the current top-level key; containers stay open on the stack.
  // Only the innermost open container changes, so the pointers to its ancestors stay valid.
  Json* insert(Json value) {
    if (stack_.empty()) {
      object_[current_key_] = std::move(value);
      return &object_[current_key_];
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    parent[pending_key_] = std::move(value);
    return &parent[pending_key_];
  }

  Json& object_;
  std::map<std::string, std::string, std::less<>>& key_errors_;
  std::map<std::string, std::string, std::less<>>& byte_values_;
  const std::vector<std::string_view>& byte_keys_;

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  Mode mode_ = Mode::Dom;
  std::set<std::string, std::less<>> top_keys_;
  std::string current_key_;
  std::string pending_key_;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string, std::less<>>> object_keys_;
  std::string bytes_;
  bool byte_failed_ = false;
};

}  // namespace

Args Args::parse(std::string_view command, std::string_view args_json, const std::vector<std::string_view>& byte_keys) {
  Args args;
  args.command_ = std::string(command);
  if (common::strings::trim_ascii(args_json).empty()) return args;
  ArgsHandler handler(args.object_, args.key_errors_, args.byte_values_, byte_keys);
  try {
    Json::sax_parse(args_json.begin(), args_json.end(), &handler, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& error) {
    handler.failure = error.what();
  }
  if (handler.failure) args.parse_error_ = std::move(handler.failure);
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
