/*
 * Tests for the ASCII text helpers: the forms ParseInt64 accepts and its exact range ends, and
 * that folding and trimming leave non-ASCII bytes untouched.
 */
#include "utils/base/text.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

// Both int64 limits parse and one past each fails; a lone sign, two signs, surrounding spaces, a
// hex prefix or an exponent are all refused.
TEST(TextTest, ParseInt64TakesASignAndDigitsWithinRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5a", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa5", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
}

TEST(TextTest, CaseFoldingAndTrimmingTouchOnlyAscii) {
  EXPECT_TRUE(EqualsIgnoringAsciiCase("webUIPort", "WEBUIPORT"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("webUIPort", "webUIPor"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("a[", "A{"));  // '[' and '{' differ by the case bit
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
  // Only the ASCII letters fold; the two-byte non-ASCII letter after them keeps its bytes.
  EXPECT_EQ(AsciiLowered("TRUE \xc3\x89"), "true \xc3\x89");
  EXPECT_EQ(TrimSpace(" \t\r\n 12 \v\f"), "12");
  // Text made only of white space trims to empty.
  EXPECT_EQ(TrimSpace("  "), "");
  const std::string_view no_break_space_one = "\xc2\xa0\x31";  // not ASCII white space
  EXPECT_EQ(TrimSpace(no_break_space_one), no_break_space_one);
}

}  // namespace
}  // namespace utils
