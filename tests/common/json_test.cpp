// The shared JSON rules: float forms, strict reading, error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/json.hpp"

namespace json = common::json;
using json::Json;

// A float must be written by its own shortest digits: 0.1f widened to double would print as
// 0.10000000149011612. Whole values keep a ".0" so they read back as floating point, and infinity
// and NaN become null because JSON has no form for them.
TEST(JsonWriting, FloatsUseTheirShortestForm) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {{0.05f, "0.05"}, {1.0f, "1.0"}, {0.1f, "0.1"}, {-0.5f, "-0.5"}, {16000.0f, "16000.0"},
               {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"}};
  for (const auto& c : cases) EXPECT_EQ(json::dump_compact(json::from_f32(c.value)), c.text) << c.text;
  EXPECT_EQ(json::dump_compact(json::from_f64(12.0)), "12.0");
  EXPECT_EQ(json::dump_compact(json::from_f64(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWriting, PrettyFormHasTwoSpacesAndNoFinalNewline) {
  Json value = Json::object();
  value["a"] = 1;
  value["list"] = Json::array();
  value["nested"] = Json::object({{"b", true}});
  // An empty array stays "[]" on one line, while a filled object puts each member on a line of its
  // own, two spaces deeper.
  EXPECT_EQ(json::dump_pretty(value), "{\n  \"a\": 1,\n  \"list\": [],\n  \"nested\": {\n    \"b\": true\n  }\n}");
}

TEST(JsonWriting, InvalidUtf8IsReplacedNotThrown) {
  Json value = std::string("ok\xff");
  // The byte 0xFF can't occur in UTF-8; it comes out as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(json::dump_compact(value), "\"ok\xEF\xBF\xBD\"");
}

TEST(JsonReading, DuplicateKeysAreRefusedAtAnyDepth) {
  EXPECT_EQ(json::parse(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_EQ(json::parse(R"({"x":{"b":1,"b":1}})").error(), "duplicate field `b`");
  // Keys are compared within one object only, so two sibling objects may both have an `a`.
  EXPECT_TRUE(json::parse(R"([{"a":1},{"a":2}])").has_value());
}

TEST(JsonReading, LargeObjectsKeepTheirOrderAndTheirRepeatsAreFound) {
  // Far past the size where repeats are looked up by hash rather than by a scan.
  std::string text = "{";
  // The text stays an open object ending in a comma, so that the checks below can each finish it
  // with a different last member.
  for (int i = 0; i < 100000; ++i) text += fmt::format("\"k{}\":{},", i, i);
  const auto valid = text + R"("last":{"inner":[1,{"x":null}]}})";
  auto value = json::parse(valid);
  ASSERT_TRUE(value) << value.error();
  // The 100000 numbered keys plus "last".
  ASSERT_EQ(value->size(), 100001u);
  const auto& members = value->get_ref<const Json::object_t&>();
  EXPECT_EQ(members.begin()->first, "k0");
  EXPECT_EQ((members.begin() + 99999)->first, "k99999");
  EXPECT_EQ((*value)["last"], (Json{{"inner", Json::array({1, Json{{"x", nullptr}}})}}));
  // The input has no whitespace, so a compact dump of equal length suggests that no member was
  // lost or added.
  EXPECT_EQ(json::dump_compact(*value).size(), valid.size());
  EXPECT_EQ(json::parse(text + R"("k5":0})").error(), "duplicate field `k5`");
  // The repeat sits in a small object inside the large one, so the inner object needs its own
  // check.
  EXPECT_EQ(json::parse(text + R"("last":{"a":1,"b":2,"a":3}})").error(), "duplicate field `a`");
}

TEST(JsonReading, NestingIsBoundedAndDeepTextsAreRefusedWithoutRecursion) {
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // Exactly the limit is accepted and one level more is refused.
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth)).has_value());
  EXPECT_EQ(json::parse(nested(json::kMaxDepth + 1)).error(), "nested deeper than 64 levels");
  // These brackets are never closed, yet the error is about depth: reading stops at the limit
  // instead of going on to the missing end.
  EXPECT_EQ(json::parse(std::string(1000000, '[')).error(), "nested deeper than 64 levels");
  // The object counts as a level too, so 64 arrays inside it make 65.
  EXPECT_EQ(json::parse(R"({"a":)" + nested(64) + "}").error(), "nested deeper than 64 levels");
}

TEST(JsonReading, TextThatIsNotUtf8IsNamedSo) {
  // In turn: a high surrogate without its partner, a low one alone, a byte that UTF-8 never uses,
  // and a key with a lead byte that lacks its continuation. Escapes are thus held to the same rule
  // as raw bytes.
  for (const std::string text : {"\"\\ud800.wav\"", "\"\\udc80\"", "\"ok\xff\"", "{\"\xc3\":1}"}) {
    EXPECT_EQ(json::parse(text).error(), "not valid UTF-8 text") << text;
  }
  // A proper surrogate pair joins into one character, U+1F600, written as four bytes.
  EXPECT_EQ(*json::parse("\"\\ud83d\\ude00\""), Json("\xF0\x9F\x98\x80"));
}

// The end is the offset just past the value, and the depth counts open arrays and objects, so a
// scalar has 0. In the third case the brackets inside strings don't count: the value ends at 16,
// and its depth of 3 comes from the array, the object and the inner array. The last case shows
// that the parser's limit of 64 levels does not apply here.
TEST(JsonReading, ValueExtentsFollowStringsAndNesting) {
  struct Case {
    std::string text;
    std::size_t end;
    std::size_t depth;
  } cases[] = {
      {R"("a\"b" x)", 6, 0},       {R"("a\\" x)", 5, 0},  {R"([1,"]",{"}":[]}] x)", 16, 3},
      {"12.5e3, x", 6, 0},         {"true}", 4, 0},         {std::string(100000, '[') + std::string(100000, ']'), 200000, 100000},
  };
  for (const auto& c : cases) {
    auto extent = json::value_extent(c.text, 0);
    // Messages are cut to 40 characters because one case is 200000 long.
    ASSERT_TRUE(extent) << c.text.substr(0, 40);
    EXPECT_EQ(extent->end, c.end) << c.text.substr(0, 40);
    EXPECT_EQ(extent->depth, c.depth) << c.text.substr(0, 40);
  }
  // The escaped quote does not close the string, so it runs to the end of the text.
  EXPECT_EQ(json::value_extent(R"("a\")", 0).error(), json::ExtentError::UnterminatedString);
  EXPECT_EQ(json::value_extent("[[1]", 0).error(), json::ExtentError::UnexpectedEnd);
  EXPECT_EQ(json::value_extent(", 1", 0).error(), json::ExtentError::NoValue);
}

TEST(JsonReading, OnlyWhitespaceMayFollowTheValue) {
  EXPECT_TRUE(json::parse(" {} \n").has_value());
  EXPECT_FALSE(json::parse("{} x").has_value());
  EXPECT_FALSE(json::parse("").has_value());
}

// Each text parses as JSON first; only decoding refuses it. A float is refused even when whole, as
// 20.0 is, and 4294967296 is one past the largest u32.
TEST(JsonReading, UnsignedKindsAreExact) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"20", nullptr},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"20.5", "invalid type: floating point `20.5`, expected u32"},
      {"20.0", "invalid type: floating point `20.0`, expected u32"},
      {"\"20\"", "invalid type: string \"20\", expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"null", "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    auto decoded = json::decode<std::uint32_t>(*value);
    if (c.error) {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error(), c.error);
    } else {
      EXPECT_EQ(*decoded, 20u);
    }
  }
  // The largest u64 must come back to the last digit, which a detour through double would lose;
  // one more no longer fits.
  EXPECT_EQ(*json::decode<std::uint64_t>(*json::parse("18446744073709551615")), 18446744073709551615ull);
  EXPECT_FALSE(json::decode<std::uint64_t>(*json::parse("18446744073709551616")));
}

enum class Colour { Red, Green };
// The table gives both the accepted names and the order in which the error text lists them.
constexpr std::array<json::EnumText<Colour>, 2> kColours{{{Colour::Red, "red"}, {Colour::Green, "green"}}};

TEST(JsonReading, EnumsFromTextOrSingleKeyObject) {
  EXPECT_EQ(*json::decode_enum(Json("green"), kColours, "enum Colour"), Colour::Green);
  // The object form takes the variant from its single key, here with null as the value.
  EXPECT_EQ(*json::decode_enum(*json::parse(R"({"red":null})"), kColours, "enum Colour"), Colour::Red);
  // Names are matched with their case, so "Red" is not "red".
  EXPECT_EQ(json::decode_enum(Json("Red"), kColours, "enum Colour").error(),
            "unknown variant `Red`, expected one of `red`, `green`");
  EXPECT_EQ(json::decode_enum(Json(1), kColours, "enum Colour").error(),
            "invalid type: integer `1`, expected enum Colour");
}

TEST(JsonReading, RecordReaderTakesObjectsAndPositionalArrays) {
  // The members stand in another order than the field list and one is extra; neither matters,
  // since fields are looked up by name.
  auto object = *json::parse(R"({"b":"x","a":3,"extra":[1]})");
  auto reader = json::RecordReader::open(object, "struct T", {"a", "b"});
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->required<std::uint32_t>("a"), 3u);
  EXPECT_EQ(*reader->required<std::string>("b"), "x");
  EXPECT_EQ(reader->required<std::string>("c").error(), "missing field `c`");
  EXPECT_EQ(*reader->or_value<bool>("flag", true), true);
  // An absent optional field is a success that holds an empty optional, so the arrow goes through
  // the result and has_value asks the optional.
  EXPECT_FALSE(reader->optional<std::string>("none")->has_value());

  auto array = *json::parse(R"([3,"x"])");
  auto positional = json::RecordReader::open(array, "struct T", {"a", "b"});
  ASSERT_TRUE(positional);
  // In an array the field list given to open sets the positions: "b" is second, so it reads the
  // element at index 1.
  EXPECT_EQ(*positional->required<std::string>("b"), "x");
  // A short array is refused on opening, before any field is asked for.
  EXPECT_EQ(json::RecordReader::open(*json::parse("[1]"), "struct T", {"a", "b"}).error(),
            "invalid length 1, expected struct T with 2 elements");
  EXPECT_EQ(json::RecordReader::open(Json("s"), "struct T", {"a"}).error(),
            "invalid type: string \"s\", expected struct T");
}
