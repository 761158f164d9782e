/*
 * Table-driven checks of the path helpers, each failure printed with its input.
 */
#include "utils/base/path_ops.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

// Cases cover ".." dropped at the root ("/../a"), relative paths keeping leading ".." ("a/../.."
// ends as ".."), and names that only begin with dots ("..b", "...") staying ordinary elements.
TEST(PathOpsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b//", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"},     {"a/../..", ".."},    {"../../a", "../../a"},
      {"a/b/../../..", ".."}, {"./", "."},        {"/a/b/c/../../..", "/"},
      {"a/..b/c", "a/..b/c"}, {"/.../x", "/.../x"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathOpsTest, JoinPath) {
  EXPECT_EQ(JoinPath({"/root/", "logs"}), "/root/logs");
  EXPECT_EQ(JoinPath({"/root", "", "node", "configs"}), "/root/node/configs");
  // All-empty elements give "" rather than ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "a"}), "a");
  EXPECT_EQ(JoinPath({"/home/u", ".local", "share"}), "/home/u/.local/share");
  EXPECT_EQ(JoinPath({"/a/b", "../c"}), "/a/c");
}

// A trailing "/" gives an empty base while ParentDir cleans "/a/b/" to "/a/b"; "a//b" has parent
// "a" because CleanPath collapses "a//".
TEST(PathOpsTest, ParentDirAndBaseName) {
  struct Case {
    const char* in;
    const char* parent;
    const char* base;
  } cases[] = {
      {"/opt/keldo/Keldo_Node", "/opt/keldo", "Keldo_Node"},
      {"/Keldo_Node", "/", "Keldo_Node"},
      {"Keldo_Node", ".", "Keldo_Node"},
      {"/a/b/", "/a/b", ""},
      {"/", "/", ""},
      {"a//b", "a", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParentDir(c.in), c.parent) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
}

}  // namespace
}  // namespace utils
