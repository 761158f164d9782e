/*
 * Checks the writer against exact expected text. It covers AppendJSONNumber's ECMAScript number
 * form, the errors for numbers JSON cannot hold, AppendJSONString's escapes, the whole indented
 * layout through marshalConfigWithOrder, and buildOrder's key order. Small helpers wrap the
 * append-style encoders so each row compares one returned string.
 */
#include "config/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace config {
namespace {

// Success is expected inside the helper, so a value AppendJSONNumber refuses fails the test even
// when its text would match.
std::string Number(double d) {
  std::string out;
  EXPECT_TRUE(AppendJSONNumber(out, d));
  return out;
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// On an encoding error it records a failure with the encoder's message and returns the empty text,
// which then fails the caller's comparison too.
std::string Marshal(const ConfigMap& map, const std::vector<std::string>& existing = {}) {
  utils::Result<std::string> text = marshalConfigWithOrder(map, existing);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  return text ? *text : "";
}

// Numbers come out in the form a JavaScript reader of the file would write them itself.
TEST(JsonWriteTest, NumbersUseShortestEcmaScriptForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {1e3, "1000"},
      {8266, "8266"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: only the digits the double holds
      {9007199254740993.0, "9007199254740992"},        // 2^53 + 1 is not a double
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-2.5e-300, "-2.5e-300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Number(c.value), c.text);
  }
}

TEST(JsonWriteTest, NumbersJsonCannotHoldAreMarshalErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ConfigValue value;
    const char* message;
  } cases[] = {
      {nan, "unsupported value: NaN"},
      {inf, "unsupported value: +Inf"},
      {ConfigList{1, ConfigObject{{"x", -inf}}}, "unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The bad value sits under the key "k". The -Inf row buries it inside a list and a nested
    // object, showing that the message climbs out of the recursion unchanged.
    utils::Result<std::string> text = marshalConfigWithOrder({{"k", c.value}}, {});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, c.message);
  }
}

TEST(JsonWriteTest, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"é € 😀 \xEF\xBF\xBD", "\"é € 😀 \xEF\xBF\xBD\""},  // valid UTF-8 stays raw
      {"a\377b", R"("a\ufffdb")"},
      {"cut\xC3", R"("cut\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quoted(c.in), c.out);
  }
}

TEST(JsonWriteTest, SevenLineExample) {
  const ConfigMap map{{"a", 1.0}, {"b", ConfigList{true}}, {"c", ConfigObject{}}};
  // Seven lines: the list opens a level and its one element is indented four spaces, the empty
  // object stays "{}" on its key's line, and the text ends at the last brace.
  EXPECT_EQ(Marshal(map), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ],\n  \"c\": {}\n}");
}

TEST(JsonWriteTest, EveryKindIndentedWithoutTrailingLineBreak) {
  const ConfigMap map{
      {"empty", ConfigList{}},
      {"ints",
       ConfigList{std::int64_t{-9223372036854775807LL - 1}, std::int64_t{9223372036854775807LL}}},
      {"nested", ConfigObject{{"b", nullptr}, {"a", ConfigObject{{"z", false}, {"Z", "x"}}}}},
      {"pathTranslators", PathTranslatorList{{"/srv", "/mnt/a"}, {"", ""}}},
      {"text", "a: b, {c}"},
  };
  // The nested objects come out sorted byte-wise, so "Z" precedes "z" and "a" precedes "b"
  // whatever the order given. Each path translator keeps "server" before "node". Colons, commas
  // and braces inside "a: b, {c}" are left as they are.
  EXPECT_EQ(Marshal(map), R"({
  "empty": [],
  "ints": [
    -9223372036854775808,
    9223372036854775807
  ],
  "nested": {
    "a": {
      "Z": "x",
      "z": false
    },
    "b": null
  },
  "pathTranslators": [
    {
      "server": "/srv",
      "node": "/mnt/a"
    },
    {
      "server": "",
      "node": ""
    }
  ],
  "text": "a: b, {c}"
})");
  // An empty map is the compact "{}", which IndentJSON keeps on one line.
  EXPECT_EQ(Marshal({}), "{}");
}

// Keys compare exactly, so "Auth" in the old order matches nothing and "auth" counts as new,
// placed after the kept "x".
TEST(JsonWriteTest, BuildOrderKeepsFileOrderAndSortsNewKeysByteWise) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::vector<std::string> keys;
    std::vector<std::string> want;
  } cases[] = {
      {"new file", {}, {"b", "a", "Z", "ab", "\xC3\xA9"}, {"Z", "a", "ab", "b", "\xC3\xA9"}},
      {"kept then new",
       {"serverPort", "webUIPort"},
       {"auth", "openBrowser", "serverPort", "webUIPort"},
       {"serverPort", "webUIPort", "auth", "openBrowser"}},
      {"repeat keeps first place", {"b", "a", "b"}, {"a", "b"}, {"b", "a"}},
      {"removed key vanishes", {"gone", "x", "Auth"}, {"auth", "x"}, {"x", "auth"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigMap map;
    // Only the keys matter to buildOrder, so every value is true.
    for (const std::string& k : c.keys) map[k] = true;
    EXPECT_EQ(buildOrder(c.existing, map), c.want);
  }
}

}  // namespace
}  // namespace config
