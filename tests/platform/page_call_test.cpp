// A page's call taken apart at its top level: what it names, its argument text as
// written, and what is wrong with a call that cannot be read.
#include <chrono>

#include <gtest/gtest.h>

#include "platform/page_call.hpp"

namespace {

using platform::page_call::Call;

// Flattens a call into one line so that a table of strings can check it. The square brackets are
// added here and make empty arguments visible; a refused call gives its error text unchanged.
std::string read(const std::string& text) {
  auto call = platform::page_call::read(text);
  if (!call) return call.error();
  return std::string(call->kind == Call::Kind::Command ? "cmd " : "op ") + call->name + " [" + call->args_json + "]";
}

TEST(PageCall, CommandsAndOperationsWithTheirArgumentText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"cmd":"get_settings","args":null})", "cmd get_settings []"},
      {R"({"id":1,"cmd":"get_settings"})", "cmd get_settings []"},
      {R"( {"args" : { "a" : [1, "}"] } , "cmd" : "x\u0079z"} )", R"(cmd xyz [{ "a" : [1, "}"] }])"},
      {R"({"id":2,"op":"window:hide","cmd":"ignored","args":{"x":1}})", R"(op window:hide [{"x":1}])"},
      // What is inside the arguments is the command's to read: repeats and bad texts too.
      {R"({"cmd":"c","args":{"a":1,"a":"\ud800"}})", R"(cmd c [{"a":1,"a":"\ud800"}])"},
      {R"({"cmd":"c","id":1,"id":2})", "cmd c []"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

TEST(PageCall, WhatIsWrongWithACallIsSaid) {
  // Offsets count bytes from 0: in the fourth row the stray "}" is the twelfth character, so it is
  // reported at 11. The call's own object counts as one level, so 63 brackets inside it make 64
  // and pass, while 64 make 65 and are refused. The limit also holds under a key the reader does
  // not use, as the million brackets show.
  const std::pair<std::string, std::string> cases[] = {
      {"", "malformed call: the message is not a JSON object"},
      {"[1]", "malformed call: the message is not a JSON object"},
      {R"("get_settings")", "malformed call: the message is not a JSON object"},
      {R"({"cmd":"a",})", "malformed call: syntax error at offset 11: expected a key"},
      {R"({"cmd" "a"})", "malformed call: syntax error at offset 7: expected ':'"},
      {R"({"cmd":"a"} x)", "malformed call: syntax error at offset 12: expected the end of the call"},
      {R"({"cmd":"a","args":[1,2)", "malformed call: syntax error at offset 22: unexpected end of the call"},
      {R"({"id":1})", "malformed call: it names no `cmd` or `op`"},
      {R"({"cmd":7})", "malformed call: `cmd` is not a string"},
      {R"({"op":null,"cmd":"a"})", "malformed call: `op` is not a string"},
      {R"({"cmd":"\ud800"})", "malformed call: `cmd`: not valid UTF-8 text"},
      {R"({"cmd":"a","cmd":"b"})", "malformed call: duplicate field `cmd`"},
      {R"({"cmd":"a","args":{},"args":{}})", "malformed call: duplicate field `args`"},
      {"{\"cmd\":\"" + std::string(257, 'n') + "\"}", "malformed call: `cmd` is longer than 256 bytes"},
      {"{\"cmd\":\"" + std::string(100'000'000, 'n') + "\"}", "malformed call: `cmd` is longer than 256 bytes"},
      {"{\"cmd\":\"a\",\"args\":" + std::string(63, '[') + std::string(63, ']') + "}", "cmd a [" + std::string(63, '[') + std::string(63, ']') + "]"},
      {"{\"cmd\":\"a\",\"args\":" + std::string(64, '[') + std::string(64, ']') + "}", "malformed call: nested deeper than 64 levels"},
      {"{\"cmd\":\"a\",\"x\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
       "malformed call: nested deeper than 64 levels"},
  };
  // The text is cut to 80 characters because one row is 100 million long and would swamp a failure
  // message.
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text.substr(0, 80);
}

TEST(PageCall, ALargeArgumentIsTakenAsWritten) {
  const std::string big(100'000'000, 'x');
  auto call = platform::page_call::read(R"({"cmd":"delete_session","args":{"id":")" + big + R"("}})");
  ASSERT_TRUE(call) << call.error();
  // The nine extra characters are the seven of {"id":" before the text and the two of "} after it.
  EXPECT_EQ(call->args_json.size(), big.size() + 9);
}

TEST(PageCall, LongCallsAreJoinedFromTheirPartsPerWindow) {
  platform::page_call::LongCalls calls;
  // Turns the three outcomes into strings: an error, "more" while parts are still awaited, or
  // "whole: " with the joined text.
  const auto add = [&](std::string_view window, const std::string& part) {
    auto added = calls.add(window, part);
    if (!added) return added.error();
    return *added ? "whole: " + **added : std::string("more");
  };
  // A part starts with \x01 if more follow or \x02 if it is the last, then call number, colon,
  // part number and a newline. The literals are split because a hex escape would otherwise take in
  // the digits after it.
  EXPECT_EQ(add("main", "\x01" "1:0\n{\"cmd\":"), "more");
  EXPECT_EQ(add("overlay", "\x01" "1:0\nother"), "more");
  // Calls 1 and 2 of one window are open together, and the overlay has its own call 1. Parts are
  // therefore matched by window and number, not by arrival.
  EXPECT_EQ(add("main", "\x01" "2:0\n{\"op\""), "more");
  EXPECT_EQ(add("main", "\x01" "1:1\n\"a\","), "more");
  EXPECT_EQ(add("main", "\x02" "1:2\n\"args\":1}"), R"(whole: {"cmd":"a","args":1})");
  EXPECT_EQ(add("main", "\x02" "2:1\n:\"b\"}"), R"(whole: {"op":"b"})");
  EXPECT_EQ(add("overlay", "\x02" "1:1\n text"), "whole: other text");

  // Call 1 was completed above and is no longer held, so a further part of it has nothing to
  // follow.
  EXPECT_EQ(add("main", "\x02" "1:1\nx"), "malformed call: part 1 of long call 1 came out of order");
  EXPECT_EQ(add("main", "\x01" "3:0\na"), "more");
  EXPECT_EQ(add("main", "\x01" "3:2\nc"), "malformed call: part 2 of long call 3 came out of order");
  // This would have been the right next part, but the gap before it already discarded call 3. One
  // misplaced part ends the whole call.
  EXPECT_EQ(add("main", "\x02" "3:1\nb"), "malformed call: part 1 of long call 3 came out of order");
  // In turn: nothing after the marker, no newline, no call number, a call number that is no
  // number, and a negative part number.
  for (const char* part : {"\x01", "\x01" "1:0", "\x01" ":0\n", "\x01" "x:0\n", "\x01" "1:-1\n"}) {
    EXPECT_EQ(add("main", part), "malformed call: a part of a long call without its header") << part;
  }
  // A page loaded again numbers its calls afresh; the unfinished one of that number goes.
  EXPECT_EQ(add("main", "\x01" "4:0\nold"), "more");
  EXPECT_EQ(add("main", "\x01" "4:0\nnew "), "more");
  EXPECT_EQ(add("main", "\x02" "4:1\ncall"), "whole: new call");
  // Calls left unfinished give way to new ones beyond the few kept open.
  for (int call = 10; call < 10 + int(platform::page_call::kOpenLongCalls) + 1; ++call) {
    // Built piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a chain of string additions.
    std::string part = "\x01";
    part += std::to_string(call);
    part += ":0\n";
    part += std::to_string(call);
    EXPECT_EQ(add("main", part), "more");
  }
  EXPECT_EQ(add("main", "\x02" "10:1\n."), "malformed call: part 1 of long call 10 came out of order");
  // Call 18 must have been opened by the loop, so kOpenLongCalls has to be at least 8 for this
  // line to hold.
  EXPECT_EQ(add("main", "\x02" "18:1\n."), "whole: 18.");
}

// A window's unfinished calls hold at most their bound: the part that would go beyond
// it drops its call, which is then refused as a whole with why; other windows and a
// later call of the same page go on.
TEST(PageCall, TheUnfinishedCallsOfAWindowHoldAtMostTheirBound) {
  platform::page_call::LongCalls calls({.max_held_bytes = 1000, .idle_limit = std::chrono::seconds(60)});
  const auto add = [&](std::string_view window, std::string head, std::size_t size) {
    head += std::string(size, 'x');
    auto added = calls.add(window, head);
    if (!added) return added.error();
    return *added ? "whole of " + std::to_string((*added)->size()) : std::string("more");
  };
  EXPECT_EQ(add("main", "\x01" "1:0\n", 400), "more");
  EXPECT_EQ(add("main", "\x01" "2:0\n", 400), "more");
  EXPECT_EQ(add("overlay", "\x01" "1:0\n", 900), "more");  // a window of its own
  EXPECT_EQ(calls.held_bytes("main"), 800u);
  const std::string refused =
      "long call 1 was dropped: the unfinished calls of this window would hold more than 1000 bytes";
  EXPECT_EQ(add("main", "\x01" "1:1\n", 201), refused);
  EXPECT_EQ(calls.held_bytes("main"), 400u);
  // The page learns it again if it sends on; the room it took is free for the others.
  EXPECT_EQ(add("main", "\x02" "1:2\n", 1), refused);
  EXPECT_EQ(add("main", "\x01" "2:1\n", 600), "more");
  EXPECT_EQ(add("main", "\x02" "2:2\n", 0), "whole of 1000");
  EXPECT_EQ(calls.held_bytes("main"), 0u);
  // One call larger than the bound is refused at the part that passes it; a call that
  // comes whole in one part holds nothing.
  EXPECT_EQ(add("main", "\x01" "3:0\n", 1001), "long call 3 was dropped: the unfinished calls of this window would hold more than 1000 bytes");
  EXPECT_EQ(add("main", "\x02" "4:0\n", 5000), "whole of 5000");
  EXPECT_EQ(add("overlay", "\x02" "1:1\n", 100), "whole of 1000");
  // A page loaded again numbers afresh: call 1 is a new call.
  EXPECT_EQ(add("main", "\x01" "1:0\n", 10), "more");
  EXPECT_EQ(add("main", "\x02" "1:1\n", 10), "whole of 20");
}

// A call whose parts stop coming is dropped once the limit has passed since its last
// part; one that keeps sending stays, however long it takes in all.
TEST(PageCall, ACallWhosePartsStopComingIsDropped) {
  using Clock = platform::page_call::LongCalls::Clock;
  platform::page_call::LongCalls calls({.max_held_bytes = 1u << 20, .idle_limit = std::chrono::milliseconds(1500)});
  const Clock::time_point start{};
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  const auto add = [&](std::string part, int ms) {
    auto added = calls.add("main", part, at(ms));
    if (!added) return added.error();
    return *added ? "whole: " + **added : std::string("more");
  };
  EXPECT_EQ(calls.expire(at(0)), std::nullopt);
  EXPECT_EQ(add("\x01" "1:0\nslow", 0), "more");
  EXPECT_EQ(add("\x01" "2:0\nsteady", 0), "more");
  EXPECT_EQ(calls.expire(at(1000)), at(1500));
  EXPECT_EQ(add("\x01" "2:1\n.", 1000), "more");
  EXPECT_EQ(calls.expire(at(1499)), at(1500));
  EXPECT_EQ(calls.expire(at(1500)), at(2500));  // call 1 goes; call 2 is due later
  EXPECT_EQ(calls.held_bytes("main"), 7u);
  EXPECT_EQ(add("\x02" "1:1\nend", 1600), "long call 1 was dropped: no part of it came for 1500 ms");
  EXPECT_EQ(add("\x01" "2:2\n.", 2400), "more");
  EXPECT_EQ(add("\x02" "2:3\n.", 3800), "whole: steady...");
  EXPECT_EQ(calls.expire(at(10000)), std::nullopt);
  EXPECT_EQ(calls.held_bytes("main"), 0u);

  platform::page_call::LongCalls by_default;
  EXPECT_EQ(by_default.limits().idle_limit, std::chrono::seconds(60));
  EXPECT_TRUE(by_default.add("main", "\x01" "5:0\nx", at(0)).has_value());
  by_default.expire(at(60000));
  EXPECT_EQ(by_default.add("main", "\x02" "5:1\nx", at(60001)).error(),
            "long call 5 was dropped: no part of it came for 60 s");
}

}  // namespace
