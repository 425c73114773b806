// Taking a page's call apart at its top level.
#include "platform/page_call.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "common/files.hpp"

namespace platform::page_call {
namespace {

std::unexpected<std::string> malformed(std::string_view reason) {
  return std::unexpected(fmt::format("malformed call: {}", reason));
}

// Whole seconds are printed as seconds and anything else in milliseconds, so nothing is rounded:
// 60000 ms gives "60 s", 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  return duration.count() % 1000 == 0 ? fmt::format("{} s", duration.count() / 1000)
                                      : fmt::format("{} ms", duration.count());
}

// Shared by the part that causes a drop and by later parts of the same call, so the page gets the
// same wording each time.
std::string dropped_text(std::uint64_t call, std::string_view why) {
  return fmt::format("long call {} was dropped: {}", call, why);
}

}  // namespace

// Walks the members once, keeping only views into `text` for the three known keys, and then
// decodes just the name. The arguments are copied as raw text and never turned into a document.
// The views are valid only as long as the caller's text is.
std::expected<Call, std::string> read(std::string_view text) {
  std::optional<std::string_view> cmd;
  std::optional<std::string_view> op;
  std::optional<std::string_view> args;
  std::optional<std::string> problem;
  std::size_t deepest = 0;
  auto walked = common::json::for_each_member(text, "the call", [&](common::json::Member& member) {
    // Depth is tracked before unknown keys are skipped, so deep nesting under an ignored key
    // counts against the limit as well.
    deepest = std::max(deepest, member.depth);
    std::optional<std::string_view>* slot = member.key == "cmd"    ? &cmd
                                            : member.key == "op"   ? &op
                                            : member.key == "args" ? &args
                                                                   : nullptr;
    if (!slot) return;
    // Only the first duplicate is kept for the report, and the walk goes on, so a syntax error or
    // excessive depth further along takes precedence over it.
    if (*slot && !problem) problem = fmt::format("duplicate field `{}`", member.key);
    *slot = member.value;
  });
  if (!walked) return malformed(walked.error());
  if (!*walked) return malformed("the message is not a JSON object");
  // The walk measures depth inside the call's object; the added 1 is that object itself.
  if (1 + deepest > kMaxDepth) return malformed(fmt::format("nested deeper than {} levels", kMaxDepth));
  if (problem) return malformed(*problem);

  Call call;
  const char* key = op ? "op" : "cmd";
  // When both keys are present, `op` wins and `cmd` is ignored.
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

bool is_part(std::string_view message) {
  return !message.empty() && (message.front() == '\x01' || message.front() == '\x02');
}

void LongCalls::remember(Window& window, std::uint64_t call, std::string why) {
  // Notes are capped at the same number as open calls, so a page whose calls keep being dropped
  // cannot make the list grow; the oldest note goes first.
  if (window.dropped.size() >= kOpenLongCalls) window.dropped.pop_front();
  window.dropped.push_back({call, std::move(why)});
}

// Takes the size and number from the partial before erasing it. The erase invalidates iterators
// into window.open, so callers must not use theirs afterwards.
void LongCalls::drop(Window& window, std::deque<Partial>::iterator partial, std::string why) {
  window.held -= partial->text.size();
  remember(window, partial->call, std::move(why));
  window.open.erase(partial);
}

// Splits the header from the text, then either starts a call (index 0) or extends an open one.
// Throughout, window.held must equal the summed text sizes of window.open, so each change to one
// is paired with a change to the other.
std::expected<std::optional<std::string>, std::string> LongCalls::add(std::string_view window_label,
                                                                       std::string_view part, Clock::time_point now) {
  if (!is_part(part)) return malformed("not a part of a long call");
  const bool last = part.front() == '\x02';
  const auto newline = part.find('\n');
  // The colon is searched for only in front of the newline, so one in the text cannot pass for the
  // header's. "\x013:0\nab" reads as call 3, index 0, text "ab".
  const auto colon = part.substr(0, newline).find(':');
  std::uint64_t call = 0;
  std::uint64_t index = 0;
  const auto number = [](std::string_view digits, std::uint64_t& out) {
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // All digits must be consumed and the value must fit 64 bits: an empty number, "3x" or an
    // overflowing one makes the header malformed.
    return !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
  };
  if (newline == std::string_view::npos || colon == std::string_view::npos || !number(part.substr(1, colon - 1), call) ||
      !number(part.substr(colon + 1, newline - colon - 1), index)) {
    return malformed("a part of a long call without its header");
  }
  const auto text = part.substr(newline + 1);
  auto& window = windows_[std::string(window_label)];
  auto found = std::ranges::find(window.open, call, &Partial::call);
  // Evaluated when called, so it sees the bytes already freed by a replaced or evicted call.
  const auto too_much = [&] {
    return window.held + text.size() > limits_.max_held_bytes
               ? std::optional(fmt::format("the unfinished calls of this window would hold more than {}",
                                           common::files::size_text(limits_.max_held_bytes)))
               : std::nullopt;
  };
  if (index == 0) {
    // A page numbers its calls afresh when it is loaded again: an unfinished call of
    // the same number is gone with the old page, and so is what was said of it.
    if (found != window.open.end()) {
      window.held -= found->text.size();
      window.open.erase(found);
    }
    std::erase_if(window.dropped, [call](const Dropped& dropped) { return dropped.call == call; });
    // A call whose first part is also its last is returned at once; it is never stored and does
    // not count towards the held bytes.
    if (last) return std::optional<std::string>(std::string(text));
    if (window.open.size() >= kOpenLongCalls) {
      window.held -= window.open.front().text.size();
      window.open.pop_front();
    }
    // The reason is formatted into the error before it is moved into the note; the other order
    // would read a moved-from string.
    if (auto why = too_much()) {
      auto error = dropped_text(call, *why);
      remember(window, call, std::move(*why));
      return std::unexpected(std::move(error));
    }
    window.open.push_back({call, 1, std::string(text), now});
    window.held += text.size();
    return std::optional<std::string>();
  }
  if (found == window.open.end()) {
    // A call dropped for its size or for idling left a note, so its late parts are told that
    // reason instead of being reported as out of order.
    auto dropped = std::ranges::find(window.dropped, call, &Dropped::call);
    if (dropped != window.dropped.end()) return std::unexpected(dropped_text(call, dropped->why));
    return malformed(fmt::format("part {} of long call {} came out of order", index, call));
  }
  // A skipped or repeated part discards the whole call, as the text could no longer be joined
  // correctly. With parts 0 and 1 taken, next_index is 2, and either 1 or 3 ends the call.
  if (found->next_index != index) {
    window.held -= found->text.size();
    window.open.erase(found);
    return malformed(fmt::format("part {} of long call {} came out of order", index, call));
  }
  if (auto why = too_much()) {
    auto error = dropped_text(call, *why);
    drop(window, found, std::move(*why));
    return std::unexpected(std::move(error));
  }
  found->text.append(text);
  window.held += text.size();
  found->last_part = now;
  ++found->next_index;
  if (!last) return std::optional<std::string>();
  std::string whole = std::move(found->text);
  // Uses the size of `whole`, because the moved-from text no longer has a dependable size.
  window.held -= whole.size();
  window.open.erase(found);
  return std::optional<std::string>(std::move(whole));
}

// Visits the open calls of every window and returns the earliest deadline among those that remain,
// which tells the caller when to ask again.
std::optional<LongCalls::Clock::time_point> LongCalls::expire(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  for (auto& [label, window] : windows_) {
    for (auto partial = window.open.begin(); partial != window.open.end();) {
      const auto due = partial->last_part + limits_.idle_limit;
      // A call idle for exactly the limit is already dropped: with 60 s, a last part at second 10
      // is due at second 70.
      if (due <= now) {
        // Dropping erases from the deque and invalidates the iterator, so the position is saved as
        // an offset. After the erase that offset holds the following call, hence no increment.
        const auto at = partial - window.open.begin();
        drop(window, partial, fmt::format("no part of it came for {}", duration_text(limits_.idle_limit)));
        partial = window.open.begin() + at;
        continue;
      }
      if (!next || due < *next) next = due;
      ++partial;
    }
  }
  return next;
}

std::size_t LongCalls::held_bytes(std::string_view window) const {
  // Looks the window up without creating an entry; one that never sent a part holds 0 bytes.
  auto found = windows_.find(window);
  return found == windows_.end() ? 0 : found->second.held;
}

}  // namespace platform::page_call
