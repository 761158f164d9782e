/*
 * Checks the path helpers against fixed expectations: a table of executable paths run through
 * DeriveModuleNames, the name-to-folder mapping of ModuleFolder, and EnsureFolder on a real
 * temporary tree. The folder tests share a fixture that gives each test its own temporary root.
 * The mode test clears the umask around the call, so the permission bits seen afterwards are
 * exactly the ones EnsureFolder asked for.
 */
#include "utils/runtime/paths.h"
#include "testing/test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace utils {
namespace {

TEST(DeriveModuleNamesTest, Table) {
  struct Case {
    const char* exe;
    const char* module;
    const char* launch;
    bool tray;
  } cases[] = {
      {"/opt/k/Keldo_Node_Tray", "Keldo_Node", "Keldo_Node_Tray", true},
      {"/opt/k/Keldo_Server", "Keldo_Server", "Keldo_Server", false},
      {"/opt/k/Keldo_Node.exe", "Keldo_Node", "Keldo_Node", false},
      {"/opt/k/Keldo_Node_Tray.exe", "Keldo_Node", "Keldo_Node_Tray", true},
      // Everything from the first "_Tray" or ".exe" on is cut, wherever it stands.
      {"/opt/k/Keldo_Tray_Node", "Keldo", "Keldo_Tray_Node", true},
      {"/opt/k/Keldo.exe.old_Tray", "Keldo", "Keldo", false},
      {"/opt/k.exe/Keldo_Node", "Keldo_Node", "Keldo_Node", false},
  };
  // SCOPED_TRACE tags each failure with the executable path, since one loop checks every row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    ModuleNames names = DeriveModuleNames(c.exe);
    EXPECT_EQ(names.module_name, c.module);
    EXPECT_EQ(names.launch_binary_name, c.launch);
    EXPECT_EQ(names.is_tray, c.tray);
  }
  // Only the exact spelling Keldo_Server maps to "be"; the lower-case spelling and any other name
  // fall to "node", so the comparison is case-sensitive.
  EXPECT_EQ(ModuleFolder("Keldo_Server"), "be");
  EXPECT_EQ(ModuleFolder("keldo_server"), "node");
  EXPECT_EQ(ModuleFolder("Other"), "node");
}

class EnsureFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
  }
  testkit::TempDir dir_;
  std::string root_;
};

TEST_F(EnsureFolderTest, CreatesParentsWith0755AndAcceptsExisting) {
  // The old mask is restored right after the call and before any assertion, so an early return
  // cannot leave the process mask cleared.
  const mode_t old_mask = umask(0);
  const std::string deep = root_ + "/a/b/c";
  Status st = EnsureFolder(deep);
  umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.error().message;
  for (const std::string& p : {root_ + "/a", root_ + "/a/b", deep}) {
    struct stat s;
    ASSERT_EQ(stat(p.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0755u) << p;
  }
  // Repeating the call is not an error: existing folders count as success, with or without a
  // trailing slash.
  EXPECT_TRUE(EnsureFolder(deep).ok());
  EXPECT_TRUE(EnsureFolder(deep + "/").ok());
}

TEST_F(EnsureFolderTest, FileInTheWayIsAnError) {
  std::ofstream(root_ + "/file") << "x";
  Status st = EnsureFolder(root_ + "/file/sub");
  ASSERT_FALSE(st.ok());
  // The error names the component that failed, which is the regular file and not the requested
  // leaf, followed by the system's text for ENOTDIR.
  EXPECT_EQ(st.error().message, "mkdir " + root_ + "/file: Not a directory");
}

}  // namespace
}  // namespace utils
