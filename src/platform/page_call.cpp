// Taking a page's call apart at its top level.
#include "platform/page_call.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace platform::page_call {
namespace {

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
  if (1 + deepest > kMaxDepth) return malformed(fmt::format("nested deeper than {} levels", kMaxDepth));
  if (problem) return malformed(*problem);

  Call call;
  const char* key = op ? "op" : "cmd";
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
  if (call.name.size() > kMaxNameBytes) return malformed(fmt::format("`{}` is longer than {} bytes", key, kMaxNameBytes));
  call.kind = op ? Call::Kind::Operation : Call::Kind::Command;
  if (args && *args != "null") call.args_json = std::string(*args);
  return call;
}

}  // namespace platform::page_call
