// The argument reader on its own: how the top-level object is taken apart, what a
// key's value reads as, and the byte arrays.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/command_args.hpp"

namespace {

using app::commands::Args;

// Feeds JSON texts to Args and compares the value or the exact error message that a read gives
// back. Args::parse hands over a reader, not a result, so even malformed text shows up as an error
// only when a key is read. The tests therefore parse first and then ask for keys. The helpers that
// return one string put "=" in front of a value, so that a value cannot pass for an error message.
std::string text_of(std::string_view args_json, std::string_view key = "id") {
  auto args = Args::parse("cmd_name", args_json);
  auto value = args.required<std::string>(key);
  return value ? "=" + *value : value.error();
}

// Only the value being read has to be sound: a lone surrogate, a repeated inner key or 100000
// nested arrays under `other` still give "=a", while under `id` the first two are refused and 65
// arrays are already too deep.
TEST(CommandArgs, TextValues) {
  // Offsets count from 0 over the whole text: in `{"id":"a"} x` the stray x is at 11. The column
  // in the `tru` case counts from the start of that value instead, hence 4.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"a"})", "=a"},
      {" \n{ \"id\" :\t\"a\" , \"other\" : [1, {\"x\": [2]}] }\n", "=a"},
      {R"({"\u0069d":"\u00e9\"q"})", "=\u00e9\"q"},
      {R"({"other":{"k":1,"k":2},"id":"a"})", "=a"},
      {R"({"id":"a","other":"}"})", "=a"},
      {"", "invalid args `id` for command `cmd_name`: command cmd_name missing required key id"},
      {"null", "invalid args `id` for command `cmd_name`: command cmd_name missing required key id"},
      {R"(["a"])", "invalid args `id` for command `cmd_name`: command cmd_name missing required key id"},
      {R"({"id":"a"} x)", "invalid args `id` for command `cmd_name`: syntax error at offset 11: expected the end of the arguments"},
      {R"({"id":"a)", "invalid args `id` for command `cmd_name`: syntax error at offset 8: unterminated string"},
      {R"({"id":{"a":1,"a":2}})", "invalid args `id` for command `cmd_name`: duplicate field `a`"},
      {R"({"id":tru})", "invalid args `id` for command `cmd_name`: parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: 'tru'"},
      {R"({"other":"a\\","id":"b\"}"})", "=b\"}"},
      {R"({"id":"\ud800.wav"})", "invalid args `id` for command `cmd_name`: not valid UTF-8 text"},
      {R"({"other":"\ud800","id":"a"})", "=a"},
      {"{\"id\":" + std::string(65, '[') + std::string(65, ']') + "}",
       "invalid args `id` for command `cmd_name`: nested deeper than 64 levels"},
      {"{\"other\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"id\":\"a\"}", "=a"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(text_of(json), expected) << json;
}

// The pairs sit on either side of each limit: 256 and 257 bytes for `id`, and for `path` the slash
// plus 4095 or 4096 more, which makes 4096 and 4097.
TEST(CommandArgs, TextsWithANaturalBoundAreRefusedPastIt) {
  // Adds the quotes but escapes nothing, so the text must already be valid inside a JSON string;
  // the "\\n" case relies on that.
  const auto quoted = [](std::string_view text) { return "\"" + std::string(text) + "\""; };
  struct Case {
    std::string key;
    std::string value;  // the JSON text
    bool accepted;
  } cases[] = {
      {"id", quoted(std::string(256, 'a')), true},
      {"id", quoted(std::string(257, 'a')), false},
      {"id", quoted(std::string(100'000'000, 'a')), false},
      // Escapes count as the bytes they stand for.
      {"id", quoted([] { std::string out; for (int i = 0; i < 256; ++i) out += "\\n"; return out; }()), true},
      {"path", quoted("/" + std::string(4095, 'p')), true},
      {"path", quoted("/" + std::string(4096, 'p')), false},
      {"outputPath", quoted(std::string(5000, 'p')), false},
      {"fileName", quoted(std::string(4097, 'f')), false},
      {"modelName", quoted(std::string(300, 'm')), false},
      {"mode", quoted(std::string(300, 'm')), false},
      {"query", quoted(std::string(10000, 'q')), true},
  };
  for (const auto& c : cases) {
    auto args = Args::parse("cmd_name", "{\"" + c.key + "\":" + c.value + "}");
    auto text = args.required<std::string>(c.key);
    // Prints the size and not the value, because one case is 100 MB long.
    EXPECT_EQ(text.has_value(), c.accepted) << c.key << " " << c.value.size();
    // error() may be called only when there is no value; a text wrongly accepted has already
    // failed the check above.
    if (!c.accepted && !text) {
      const std::string what = c.key == "id"                                                ? "an identifier"
                               : c.key == "path" || c.key == "outputPath"                   ? "a path"
                               : c.key == "fileName"                                        ? "a file name"
                               : c.key == "modelName"                                       ? "a model name"
                                                                                            : "a mode";
      // "ath" matches both `path` and `outputPath`, whose capital P rules out a longer common
      // ending.
      const auto limit = c.key.ends_with("ath") || c.key == "fileName" ? 4096 : 256;
      EXPECT_EQ(text.error(), fmt::format("invalid args `{}` for command `cmd_name`: {} is at most {} bytes long", c.key,
                                          what, limit));
    }
  }
}

TEST(CommandArgs, ManyKeysAreReadOnceEach) {
  // Left open, with a comma after the last pair, so that two different endings can complete the
  // same text.
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += fmt::format("\"k{}\":{},", i, i);
  auto args = Args::parse("cmd_name", text + R"("id":"last"})");
  EXPECT_EQ(args.required<std::string>("id"), "last");
  EXPECT_EQ(args.required<std::uint32_t>("k99999"), 99999u);
  auto repeated = Args::parse("cmd_name", text + R"("k7":"again","id":"last"})");
  EXPECT_EQ(repeated.required<std::string>("id"), "last");
  // `k7` held 7 first and "again" later: the repeat is reported, not the wrong type, and only to
  // the read of `k7`.
  EXPECT_EQ(repeated.required<std::uint32_t>("k7").error(), "invalid args `k7` for command `cmd_name`: duplicate field `k7`");
}

TEST(CommandArgs, Bytes) {
  auto read = [](std::string_view json) {
    auto args = Args::parse("cmd_name", json, {"bytes"});
    auto bytes = args.bytes("bytes");
    return bytes ? "=" + *bytes : bytes.error();
  };
  // The length 5 is needed because the expected text holds a NUL, where a plain literal would end.
  EXPECT_EQ(read(R"({"bytes":[104, 105 ,0,255]})"), std::string("=hi\0\xff", 5));
  EXPECT_EQ(read(R"({"bytes":[]})"), "=");
  EXPECT_EQ(read(R"({"bytes":[ ]})"), "=");
  EXPECT_EQ(read(R"({"bytes":[1,1000]})"), "invalid args `bytes` for command `cmd_name`: invalid value: integer `1000`, expected u8");
  EXPECT_EQ(read(R"({"bytes":[1,"2"]})"), "invalid args `bytes` for command `cmd_name`: invalid type: string \"2\", expected u8");
  EXPECT_EQ(read(R"({"bytes":{"0":1}})"), "invalid args `bytes` for command `cmd_name`: invalid type: map, expected a sequence");
  EXPECT_EQ(read(R"({"bytes":[1,2)"), "invalid args `bytes` for command `cmd_name`: syntax error at offset 13: unexpected end of the arguments");
  // Read as a plain value when the key is not a byte key.
  auto args = Args::parse("cmd_name", R"({"bytes":[1,2]})");
  // Without `bytes` in the list given to parse, the same array goes through the ordinary typed
  // read.
  EXPECT_EQ(args.required<std::vector<std::uint32_t>>("bytes"), (std::vector<std::uint32_t>{1, 2}));
}

TEST(CommandArgs, OptionalValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "absent"},
      {R"({"limit":null})", "absent"},
      {R"({"limit":0})", "0"},
      {R"({"limit":4294967295})", "4294967295"},
      {R"({"limit":"5"})", "invalid args `limit` for command `cmd_name`: invalid type: string \"5\", expected u32"},
      {R"({"limit":1e2})", "invalid args `limit` for command `cmd_name`: invalid type: floating point `100.0`, expected u32"},
  };
  for (const auto& [json, expected] : cases) {
    // Two layers: the outer result carries an error, the inner optional tells a missing or null
    // key from a real 0. `1e2` is refused although it equals 100.
    auto limit = Args::parse("cmd_name", json).optional<std::uint32_t>("limit");
    EXPECT_EQ(limit ? (*limit ? std::to_string(**limit) : "absent") : limit.error(), expected) << json;
  }
}

}  // namespace
