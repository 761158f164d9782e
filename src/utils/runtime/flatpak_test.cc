/*
 * Table tests for the sandbox test and the data root path, run against made-up environments rather
 * than the process's own. The info file case uses a real temporary file made by mkstemp, and that
 * name with ".missing" appended gives a path where no file exists. The temporary file is removed
 * at the end.
 */
#include "utils/runtime/flatpak.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace utils {
namespace {

TEST(IsFlatpakTest, MarkerVariableOrInfoFile) {
  char info[] = "/tmp/flatpak_info_XXXXXX";
  const int fd = mkstemp(info);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string missing = std::string(info) + ".missing";
  struct Case {
    Environment env;
    bool info_exists;
    bool want;
  } cases[] = {
      {{"KELDO_FLATPAK=1"}, false, true},
      {{"KELDO_FLATPAK=TRUE"}, false, true},
      {{"KELDO_FLATPAK=True"}, false, true},
      {{"KELDO_FLATPAK=yes"}, false, false},
      {{"KELDO_FLATPAK= true"}, false, false},
      {{"KELDO_FLATPAK=0"}, false, false},
      {{"keldo_flatpak=1"}, false, false},  // the variable's name is exact
      {{}, false, false},
      {{}, true, true},
      {{"KELDO_FLATPAK=no"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "(empty)" : c.env[0]);
    // Each case picks either the existing or the absent info file, so the last row shows that the
    // file wins even when the marker says no.
    EXPECT_EQ(IsFlatpak(c.env, c.info_exists ? info : missing), c.want);
  }
  unlink(info);
}

TEST(FlatpakRootDataPathTest, Table) {
  struct Case {
    Environment env;
    const char* module;
    // An empty want means that no data home could be found.
    const char* want;
  } cases[] = {
      {{"XDG_DATA_HOME=/x/data/", "HOME=/home/u"}, "Keldo_Node", "/x/data/keldo/node"},
      {{"XDG_DATA_HOME=/x/data"}, "Keldo_Server", "/x/data/keldo"},
      {{"XDG_DATA_HOME=", "HOME=/home/u"}, "Keldo_Node", "/home/u/.local/share/keldo/node"},
      {{"HOME=/home/u"}, "Other", "/home/u/.local/share/keldo"},
      {{"HOME="}, "Keldo_Node", ""},
      {{}, "Keldo_Node", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(FlatpakRootDataPath(c.module, c.env), c.want);
  }
  // The data home itself is not cleaned when it comes from XDG_DATA_HOME.
  EXPECT_EQ(flatpakDataHome({"XDG_DATA_HOME=/x//data/"}), "/x//data/");
}

}  // namespace
}  // namespace utils
