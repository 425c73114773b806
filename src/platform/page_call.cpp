// Taking a page's call apart at its top level.
#include "platform/page_call.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace platform::page_call {
namespace {

// Turns page messages into calls: a long call's parts are first joined per window, and the whole
// text is then split into a name and the raw text of its arguments. Only the name is decoded, so
// large arguments cost one walk and one copy. Failures on either path are returned as text with
// the prefix added here, not thrown.
std::unexpected<std::string> malformed(std::string_view reason) {
  return std::unexpected(fmt::format("malformed call: {}", reason));
}

}  // namespace

std::expected<Call, std::string> read(std::string_view text) {
  std::optional<std::string_view> cmd;
  std::optional<std::string_view> op;
  std::optional<std::string_view> args;
  std::optional<std::string> problem;
  std::size_t deepest = 0;
  // The walk goes on after a duplicate field, so broken JSON or too deep nesting later in the text
  // is reported in preference to it.
  auto walked = common::json::for_each_member(text, "the call", [&](common::json::Member& member) {
    deepest = std::max(deepest, member.depth);
    std::optional<std::string_view>* slot = member.key == "cmd"    ? &cmd
                                            : member.key == "op"   ? &op
                                            : member.key == "args" ? &args
                                                                   : nullptr;
    if (!slot) return;
    if (*slot && !problem) problem = fmt::format("duplicate field `{}`", member.key);
    *slot = member.value;
  });
  if (!walked) return malformed(walked.error());
  if (!*walked) return malformed("the message is not a JSON object");
  // The call's own object adds one level to the depth of its members.
  if (1 + deepest > kMaxDepth) return malformed(fmt::format("nested deeper than {} levels", kMaxDepth));
  if (problem) return malformed(*problem);

  Call call;
  const char* key = op ? "op" : "cmd";
  // `op` wins when both keys are present, and the value of `cmd` is then not examined.
  const auto name_text = op ? op : cmd;
  if (!name_text) return malformed("it names no `cmd` or `op`");
  // A quoted name with room for escapes; its decoded length is checked below.
  if (name_text->size() > 6 * kMaxNameBytes + 2) {
    return malformed(fmt::format("`{}` is longer than {} bytes", key, kMaxNameBytes));
  }
  auto name = common::json::parse(*name_text);
  if (!name) return malformed(fmt::format("`{}`: {}", key, name.error()));
  if (!name->is_string()) return malformed(fmt::format("`{}` is not a string", key));
  call.name = name->get<std::string>();
  // 300 plain letters pass the check above with 302 characters and are refused here.
  if (call.name.size() > kMaxNameBytes) return malformed(fmt::format("`{}` is longer than {} bytes", key, kMaxNameBytes));
  call.kind = op ? Call::Kind::Operation : Call::Kind::Command;
  if (args && *args != "null") call.args_json = std::string(*args);
  return call;
}

bool is_part(std::string_view message) {
  // JSON text cannot begin with either control character, so a part is never mistaken for a
  // complete call.
  return !message.empty() && (message.front() == '\x01' || message.front() == '\x02');
}

std::expected<std::optional<std::string>, std::string> LongCalls::add(std::string_view window,
                                                                       std::string_view part) {
  if (!is_part(part)) return malformed("not a part of a long call");
  const bool last = part.front() == '\x02';
  const auto newline = part.find('\n');
  // Searched only ahead of the newline, so a colon in the JSON text is not taken for the header's.
  const auto colon = part.substr(0, newline).find(':');
  std::uint64_t call = 0;
  std::uint64_t index = 0;
  const auto number = [](std::string_view digits, std::uint64_t& out) {
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The digits must be used up entirely: an empty field, a sign, trailing characters or a value
    // beyond 64 bits is refused.
    return !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
  };
  // The two npos tests come first because the substr arithmetic relies on them. For \x02 followed
  // by "7:0\n{}", the colon is at 2 and the newline at 4, giving call 7, index 0 and the text
  // "{}".
  if (newline == std::string_view::npos || colon == std::string_view::npos || !number(part.substr(1, colon - 1), call) ||
      !number(part.substr(colon + 1, newline - colon - 1), index)) {
    return malformed("a part of a long call without its header");
  }
  const auto text = part.substr(newline + 1);
  auto& partials = open_[std::string(window)];
  auto found = std::ranges::find(partials, call, &Partial::call);
  if (index == 0) {
    // A page numbers its calls afresh when it is loaded again: an unfinished call of
    // the same number is gone with the old page.
    if (found != partials.end()) partials.erase(found);
    if (last) return std::optional<std::string>(std::string(text));
    // A ninth open call pushes out the oldest; later parts of that one are then refused as out of
    // order.
    if (partials.size() >= kOpenLongCalls) partials.pop_front();
    partials.push_back({call, 1, std::string(text)});
    return std::optional<std::string>();
  }
  // A gap or repeat discards what was gathered: if part 2 is due and part 3 comes, the call is
  // dropped and must start again from part 0.
  if (found == partials.end() || found->next_index != index) {
    if (found != partials.end()) partials.erase(found);
    return malformed(fmt::format("part {} of long call {} came out of order", index, call));
  }
  found->text.append(text);
  ++found->next_index;
  if (!last) return std::optional<std::string>();
  std::string whole = std::move(found->text);
  partials.erase(found);
  return std::optional<std::string>(std::move(whole));
}

}  // namespace platform::page_call
