/*
 * Table-driven checks of the three readers declared in json_read.h. They cover ParseConfigJSON on
 * texts it accepts and texts it refuses, the NUL, byte-order-mark and invalid-UTF-8 rule it shares
 * with utils::ParseWebUIPort, and extractJSONKeyOrder stopping at the first fault. Every table row
 * carries a name or label that SCOPED_TRACE attaches to its failures, so a failing row is reported
 * by name.
 */
#include "config/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "utils/runtime/web_ui_port.h"

namespace config {
namespace {

TEST(JsonReadTest, ReadsObjectsNullAndEveryValueKind) {
  // Each row pairs a text with the whole map it must read as. ConfigMap equality compares every
  // key and value, so an extra, missing or differently typed value fails the row.
  struct Case {
    const char* name;
    std::string text;
    ConfigMap want;
  } cases[] = {
      {"null", " null\n", {}},
      {"empty object", "{}", {}},
      {"kinds",
       R"({"s":"x","t":true,"f":false,"n":null,"l":[1,"a",[]],"o":{"b":{},"a":2.5}})",
       {{"s", "x"},
        {"t", true},
        {"f", false},
        {"n", nullptr},
        {"l", ConfigList{1.0, "a", ConfigList{}}},
        {"o", ConfigObject{{"a", 2.5}, {"b", ConfigObject{}}}}}},
      {"integers become doubles",
       R"({"a":8266,"b":-3,"c":18446744073709551615,"d":123456789012345678901234})",
       {{"a", 8266.0},
        {"b", -3.0},
        {"c", 18446744073709551615.0},
        {"d", 123456789012345678901234.0}}},
      {"last duplicate wins",
       R"({"a":1,"b":2,"a":{"x":1,"x":[3]}})",
       {{"a", ConfigObject{{"x", ConfigList{3.0}}}}, {"b", 2.0}}},
      {"keys compare exactly", R"({"auth":true,"Auth":false})", {{"auth", true}, {"Auth", false}}},
      {"escapes decoded",
       R"({"k":"\u003c\n\u00e9\ud83d\ude00\/"})",
       {{"k", "<\n\xC3\xA9\xF0\x9F\x98\x80/"}}},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"k\xFF\":\"a\xC3(\xED\xA0\x80\"}",
       {{"k\xEF\xBF\xBD", "a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"lone surrogate escapes become U+FFFD",
       R"({"a":"\ud800x","b":"\udc00","c":"\ud800\u0041"})",
       {{"a", "\xEF\xBF\xBDx"}, {"b", "\xEF\xBF\xBD"}, {"c", "\uFFFDA"}}},
      {"tiny numbers underflow to zero", R"({"a":1e-400})", {{"a", 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Result<ConfigMap> map = ParseConfigJSON(c.text);
    // ASSERT_TRUE ends the test at the first row that does not read and prints the parser's
    // message, so *map below is only read from a value.
    ASSERT_TRUE(map.has_value()) << map.error().message;
    EXPECT_EQ(*map, c.want);
  }
}

// -0 compares equal to 0, so the sign is checked on its own: nlohmann reads "-0" as an integer.
TEST(JsonReadTest, NegativeZeroKeepsItsSign) {
  utils::Result<ConfigMap> map = ParseConfigJSON(R"({"a":-0,"b":[-0],"c":-0.0,"d":"-0"})");
  ASSERT_TRUE(map.has_value()) << map.error().message;
  // get_if<double> is dereferenced unchecked, so the value must have been read as a double; the
  // header's rule that every number becomes a double covers "-0" as well.
  EXPECT_TRUE(std::signbit(*(*map)["a"].get_if<double>()));
  EXPECT_TRUE(std::signbit(*(*map)["b"].get_if<ConfigList>()->at(0).get_if<double>()));
  EXPECT_TRUE(std::signbit(*(*map)["c"].get_if<double>()));
  // A quoted "-0" stays text: only numbers are converted.
  EXPECT_EQ((*map)["d"], ConfigValue("-0"));
}

TEST(JsonReadTest, RejectsWhatIsNotOneJsonObject) {
  // Rows give only a part of the expected message, so the parser's wording is pinned where it
  // matters without fixing the line and column prefix.
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  } cases[] = {
      {"zero bytes", "", "unexpected end of input"},
      {"white space only", " \n", "unexpected end of input"},
      {"array", "[1]", "the top-level value is an array, not an object"},
      {"string", "\"x\"", "a string, not an object"},
      {"number", "5", "a number, not an object"},
      {"boolean", "true", "a boolean, not an object"},
      {"trailing text", "{} x", "expected end of input"},
      {"second value", "{}{}", "expected end of input"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"cut short", R"({"a":)", "unexpected end of input"},
      {"missing comma", R"({"a":1 "b":2})", "expected '}'"},
      {"invalid byte outside strings", "{\xFF}", "parse error"},
      {"bad escape", R"({"a":"\q"})", "invalid string"},
      {"raw control character", "{\"a\":\"\x01\"}", "control character"},
      {"-0 with a leading zero", R"({"a":-01})", "parse error"},
      {"beyond double range", R"({"a":1e400})", "number overflow"},
      {"too deep", std::string(kMaxNestingDepth + 1, '[') + std::string(kMaxNestingDepth + 1, ']'),
       "nesting deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Result<ConfigMap> map = ParseConfigJSON(c.text);
    ASSERT_FALSE(map.has_value());
    EXPECT_NE(map.error().message.find(c.message_part), std::string::npos) << map.error().message;
    // The header promises the parser's text alone, so nlohmann's own exception tag must not reach
    // the message.
    EXPECT_EQ(map.error().message.find("[json.exception"), std::string::npos);
  }
  // Just inside the limit still reads.
  const std::string deep = "{\"a\":" + std::string(kMaxNestingDepth - 1, '[') +
                           std::string(kMaxNestingDepth - 1, ']') + "}";
  // The object counts as one level and kMaxNestingDepth - 1 arrays add the rest, so the deepest
  // value sits exactly at the limit; the refused row above uses kMaxNestingDepth + 1 arrays.
  EXPECT_TRUE(ParseConfigJSON(deep).has_value());
}

// The config store and the webUIPort reader take a file's text by one rule: a NUL byte anywhere or
// a byte-order mark makes it unreadable for both (the parser would stop at the NUL and skip the
// mark), while bytes that are not UTF-8 and lone surrogate escapes inside strings become U+FFFD
// for both, so neither throws away a file the other reads.
TEST(JsonReadTest, BothReadersShareOneRuleForNulByteOrderMarkAndInvalidUtf8) {
  using namespace std::string_literals;
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::optional<ConfigMap> config;  // nullopt: a parse error
    // The port utils::ParseWebUIPort must give for the same text. Every row the config reader
    // refuses expects 8265, as does the row whose port is text, so that is what it gives when it
    // finds no usable port.
    std::int64_t port;
  } cases[] = {
      {"plain", R"({"webUIPort":9000})", ConfigMap{{"webUIPort", 9000.0}}, 9000},
      {"NUL after the value", "{\"webUIPort\":9000}\0junk"s, std::nullopt, 8265},
      {"NUL after the value and white space", "{\"webUIPort\":9000}\n\0"s, std::nullopt, 8265},
      {"NUL before the value", "\0{\"webUIPort\":9000}"s, std::nullopt, 8265},
      {"NUL between members", "{\"webUIPort\":9000,\0\"a\":1}"s, std::nullopt, 8265},
      {"NUL inside a string", "{\"webUIPort\":\"90\0\"}"s, std::nullopt, 8265},
      {"byte-order mark", "\xEF\xBB\xBF{\"webUIPort\":9000}", std::nullopt, 8265},
      {"byte-order mark after the value", "{\"webUIPort\":9000}\xEF\xBB\xBF", std::nullopt, 8265},
      {"invalid UTF-8 in another member", "{\"name\":\"\xFF\",\"webUIPort\":9000}",
       ConfigMap{{"name", kFffd}, {"webUIPort", 9000.0}}, 9000},
      {"invalid UTF-8 in a key", "{\"n\xC0\xAF\":1,\"webUIPort\":9000}",
       ConfigMap{{"n" + kFffd + kFffd, 1.0}, {"webUIPort", 9000.0}}, 9000},
      {"lone surrogate escape", R"({"name":"\ud800","webUIPort":9000})",
       ConfigMap{{"name", kFffd}, {"webUIPort", 9000.0}}, 9000},
      {"invalid UTF-8 in the port's text", "{\"webUIPort\":\"9000\xFF\"}",
       ConfigMap{{"webUIPort", "9000" + kFffd}}, 8265},
      {"invalid UTF-8 outside strings", "{\"webUIPort\":9000}\xFF", std::nullopt, 8265},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Result<ConfigMap> map = ParseConfigJSON(c.text);
    // Rows with a map expect the config reader to accept the text exactly. Rows with nullopt only
    // check that it refuses the text, whatever the message.
    if (c.config) {
      ASSERT_TRUE(map.has_value()) << map.error().message;
      EXPECT_EQ(*map, *c.config);
    } else {
      EXPECT_FALSE(map.has_value());
    }
    // Checked on every row, accepted or refused, so the two readers are compared on the same
    // bytes.
    EXPECT_EQ(utils::ParseWebUIPort(c.text), c.port);
  }
  // The error says where the NUL stands, as the parser counts lines and columns.
  utils::Result<ConfigMap> map = ParseConfigJSON("{\n  \"a\": 1}\0"s);
  ASSERT_FALSE(map.has_value());
  // The text's second line, two spaces then "a": 1}, is nine characters long, so the NUL right
  // after it stands at column 10.
  EXPECT_EQ(map.error().message, "parse error at line 2, column 10: NUL byte");
}

// Unlike ParseConfigJSON, the key reader keeps what it read before a fault. In "missing colon" the
// key "b" is already read when the colon fails, so it is listed and "c" is not. The 5000 nested
// arrays exceed kMaxNestingDepth, yet both keys come back, so this reader does not apply that
// depth limit.
TEST(JsonReadTest, KeyOrderStopsAtFirstFaultWithKeysSoFar) {
  struct Case {
    const char* name;
    std::string data;
    // Keys in file order with repeats kept; empty for texts that do not start with an object.
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"not an object", "[{\"a\":1}]", {}},
      {"scalar", "\"a\"", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", {}},
      {"order and repeats", R"({"b":1,"a":{"x":[1,{"y":2}]},"b":3,"c":[]})", {"b", "a", "b", "c"}},
      {"trailing text never read", R"({"a":1} {"b":2} garbage)", {"a"}},
      {"key whose value is cut", R"({"a":1,"b":[1,2)", {"a", "b"}},
      {"missing colon", R"({"a":1,"b" 2,"c":3})", {"a", "b"}},
      {"bad value", R"({"a":1,"b":tru,"c":3})", {"a", "b"}},
      {"trailing comma", R"({"a":1,})", {"a"}},
      {"invalid UTF-8 key matches what reading gives", "{\"a\xFF\":1}", {"a\xEF\xBF\xBD"}},
      {"escaped key decoded", R"({"\u0061\u00e9":1})", {"a\xC3\xA9"}},
      {"deep nesting is skipped",
       "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"b\":1}",
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractJSONKeyOrder(c.data), c.want);
  }
}

}  // namespace
}  // namespace config
