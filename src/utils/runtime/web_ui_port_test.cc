/*
 * Pins down ParseWebUIPort's rules with a table of config texts and their expected ports, and
 * checks getWebUIPort's fallbacks on a real file. Every refused value yields 8265, which is
 * kDefaultWebUIPort. A row expecting 8265 therefore shows that the value was refused, not that it
 * was parsed.
 */
#include "utils/runtime/web_ui_port.h"
#include "testing/test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace utils {
namespace {

TEST(ParseWebUIPortTest, Table) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {
      {R"({"webUIPort": 9000})", 9000},
      {R"({"webUIPort": "9000"})", 9000},
      {R"({"webUIPort": "+9000"})", 9000},
      {R"({"webUIPort": "-12"})", -12},
      {R"({"webUIPort": "9000 "})", 8265},
      {R"({"webUIPort": " 9000"})", 8265},
      {R"({"webUIPort": "90a0"})", 8265},
      {R"({"webUIPort": "+-5"})", 8265},
      {R"({"webUIPort": ""})", 8265},
      {R"({"webUIPort": "9223372036854775808"})", 8265},
      {R"({"webUIPort": "-9223372036854775808"})", INT64_MIN},
      {R"({"webUIPort": 9000.5})", 9000},
      {R"({"webUIPort": -7.9})", -7},
      {R"({"webUIPort": 0})", 0},
      {R"({"webUIPort": 1e30})", 8265},
      {R"({"webUIPort": 18446744073709551615})", 8265},
      {R"({"webUIPort": true})", 8265},
      {R"({"webUIPort": null})", 8265},
      {R"({"webUIPort": {"webUIPort": 1}})", 8265},
      {R"({"webUIPort": [9000]})", 8265},
      {R"({"other": 1})", 8265},
      // Case-insensitive keys; the last matching key in file order wins.
      {R"({"WEBUIPORT": 7000})", 7000},
      {R"({"webUIPort": 9000, "webuiport": 7000})", 7000},
      {R"({"webuiport": 7000, "webUIPort": 9000})", 9000},
      {R"({"webUIPort": 9000, "WebUiPort": "x"})", 8265},
      // Only the top-level object counts.
      {R"({"nested": {"webUIPort": 1}, "webUIPort": 2})", 2},
      {R"({"nested": {"webUIPort": 1}})", 8265},
      {"null", 8265},
      {R"([{"webUIPort": 9000}])", 8265},
      {"9000", 8265},
      {R"({"webUIPort": 9000)", 8265},
      {R"({"webUIPort": 9000} x)", 8265},
      {"", 8265},
  };
  // Row notes: "9223372036854775808" is one past INT64_MAX and is refused, while its negative is
  // exactly INT64_MIN and is accepted; 18446744073709551615 arrives as an unsigned number above
  // INT64_MAX; and a later matching key with a bad value ("x") overrides an earlier good one,
  // giving the default.
  for (const Case& c : cases) EXPECT_EQ(ParseWebUIPort(c.json), c.want) << c.json;
}

TEST(GetWebUIPortTest, UnreadableFilesFallBack) {
  const testkit::TempDir temp;
  const std::string dir = temp.path();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/Keldo_Node_Config.json";
  EXPECT_EQ(getWebUIPort(file), 8265);  // missing
  // Writing the file between the two calls shows that the first call fell back only because the
  // file was absent.
  std::ofstream(file) << R"({"webUIPort": 9100})";
  EXPECT_EQ(getWebUIPort(file), 9100);
  // A folder at the path counts as unreadable, so the default comes back.
  EXPECT_EQ(getWebUIPort(dir), 8265);  // a folder
}

}  // namespace
}  // namespace utils
