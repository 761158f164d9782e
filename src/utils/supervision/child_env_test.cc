/*
 * Table tests for each step that builds the worker's environment, plus one test of the whole chain
 * with and without Flatpak. The cases pin edge behaviour that is easy to change by accident: which
 * bytes count as white space, the case rules for names, which of several entries wins, and where
 * new entries land in the list.
 */
#include "utils/supervision/child_env.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(FilterNodeOptionsTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"--disable-asserts", ""},
      {"--disable-asserts=1 --disable-asserts=", ""},
      {"--max-old-space-size=16384\t--disable-asserts", "--max-old-space-size=16384"},
      {"  --a   --b \n", "--a --b"},
      {"--disable-assertsX --disable-asserts", "--disable-assertsX"},
      {"--Disable-Asserts", "--Disable-Asserts"},
      {"--a\xC2\xA0--b", "--a --b"},          // no-break space
      {"--a\xE2\x80\x83--b\xE3\x80\x80", "--a --b"},  // em space, ideographic space
      {"--a\xC2\xA1--b", "--a\xC2\xA1--b"},  // inverted exclamation mark is no space
      {"--a\xFF\xC2", "--a\xFF\xC2"},        // invalid UTF-8 passes unchanged
      {"", ""},
  };
  // In "--a\xFF\xC2" the trailing C2 byte reads a 0 as its next byte, so it is no space and the
  // text passes whole. The inverted exclamation mark shares the C2 lead byte with NO-BREAK SPACE
  // but is not white space.
  for (const Case& c : cases) EXPECT_EQ(filterNodeOptions(c.in), c.want) << c.in;
}

TEST(SanitizedEnvTest, Table) {
  struct Case {
    const char* name;
    Environment in;
    Environment want;
  } cases[] = {
      {"no NODE_OPTIONS", {"A=1", "B=2"}, {"A=1", "B=2"}},
      {"only dropped options", {"NODE_OPTIONS=--disable-asserts", "A=1"}, {"A=1"}},
      {"empty value", {"NODE_OPTIONS=", "A=1"}, {"A=1"}},
      {"filtered and moved to the end",
       {"NODE_OPTIONS=--max-old-space-size=16384\t--disable-asserts", "A=1"},
       {"A=1", "NODE_OPTIONS=--max-old-space-size=16384"}},
      {"lower-case name comes back upper-case", {"node_options=--x", "A=1"},
       {"A=1", "NODE_OPTIONS=--x"}},
      {"long s folds to s", {"NODE_OPTION\xC5\xBF=--x"}, {"NODE_OPTIONS=--x"}},
      {"last one wins", {"NODE_OPTIONS=--a", "Node_Options=--b"}, {"NODE_OPTIONS=--b"}},
      {"a later empty one wins too", {"NODE_OPTIONS=--a", "NODE_OPTIONS="}, {}},
      {"entry without = is kept", {"NODE_OPTIONS", "A=1"}, {"NODE_OPTIONS", "A=1"}},
      {"value with =", {"NODE_OPTIONS=--title=a=b"}, {"NODE_OPTIONS=--title=a=b"}},
  };
  // The long-s row shows EqualFoldName folding U+017F to "s", so that entry counts as NODE_OPTIONS
  // too. The "a later empty one wins" row gives an empty list because the last value is empty and
  // nothing is re-added.
  for (const Case& c : cases) EXPECT_EQ(sanitizedEnv(c.in), c.want) << c.name;
}

TEST(WithEnvValueTest, Table) {
  struct Case {
    const char* name;
    Environment in;
    Environment want;
  } cases[] = {
      {"appended", {"A=1"}, {"A=1", "rootDataPath=/r"}},
      {"replaced in place, any case", {"ROOTDATAPATH=/old", "A=1"}, {"rootDataPath=/r", "A=1"}},
      {"only the first match",
       {"rootdatapath=/1", "rootDataPath=/2"},
       {"rootDataPath=/r", "rootDataPath=/2"}},
      {"entry without = never matches", {"rootDataPath"}, {"rootDataPath", "rootDataPath=/r"}},
      {"prefix is not a match", {"rootDataPathX=1"}, {"rootDataPathX=1", "rootDataPath=/r"}},
  };
  // Every row sets rootDataPath to /r; a replaced entry takes the spelling of the key passed in,
  // not that of the entry it replaces.
  for (const Case& c : cases) EXPECT_EQ(withEnvValue(c.in, "rootDataPath", "/r"), c.want) << c.name;
}

TEST(ChildEnvTest, FlatpakEntriesAndExecutedByTray) {
  // executedByTray=false is inherited on purpose, so the last check shows that the appended true
  // entry is the one that survives.
  const Environment in = {"executedByTray=false", "rootDataPath=/old", "NODE_OPTIONS=--x"};
  EXPECT_EQ(childEnv(in, false, "/root"),
            (Environment{"executedByTray=false", "rootDataPath=/old", "NODE_OPTIONS=--x",
                         "executedByTray=true"}));
  // With Flatpak, rootDataPath is replaced in its own slot, while KELDO_FLATPAK and
  // enableAutoUpdater, absent before, are appended in call order ahead of executedByTray.
  EXPECT_EQ(childEnv(in, true, "/root"),
            (Environment{"executedByTray=false", "rootDataPath=/root", "NODE_OPTIONS=--x",
                         "KELDO_FLATPAK=true", "enableAutoUpdater=false", "executedByTray=true"}));
  // What the worker finally sees: the last of each exact name, in order.
  EXPECT_EQ(CollapseDuplicateNames(childEnv(in, false, "/root")),
            (Environment{"rootDataPath=/old", "NODE_OPTIONS=--x", "executedByTray=true"}));
}

TEST(CollapseDuplicateNamesTest, Table) {
  struct Case {
    Environment in;
    Environment want;
  } cases[] = {
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"a=1", "A=2"}, {"a=1", "A=2"}},  // exact names
      {{"X", "X", "A=1"}, {"X", "X", "A=1"}},
      {{"A==", "A=x=y"}, {"A=x=y"}},
      {{}, {}},
  };
  // Names compare exactly, so "a" and "A" both survive; nameless entries such as "X" are never
  // merged; "A==" and "A=x=y" share the name A, so only the later one stays.
  for (const Case& c : cases) EXPECT_EQ(CollapseDuplicateNames(c.in), c.want);
}

}  // namespace
}  // namespace utils
