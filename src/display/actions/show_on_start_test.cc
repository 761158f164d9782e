#include "display/actions/show_on_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"
#include "testing/test_util.h"

namespace display {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary data root with settings pointing into it; the configs folder does not exist yet.
class ShowOnStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    UseConfigsFolder(root_ / "data" / "configs");
    old_umask_ = umask(0);
  }
  void TearDown() override {
    umask(old_umask_);
  }
  void UseConfigsFolder(const fs::path& configs) {
    utils::RuntimeSettings s;
    s.ModuleName = "Keldo_Node";
    s.ExePath = "/opt/keldo/Keldo_Node_Tray";
    s.IcoPath = "/opt/keldo/assets/favicon.ico";
    s.ConfigsFolder = configs.string();
    s.HideOnStartFile = (configs / "HideTrayWinOnStart.txt").string();
    utils::SetSettings(s);
  }
  fs::path marker() const { return utils::Settings().HideOnStartFile; }

  // Runs `fn` with standard output sent to a file and returns what it printed.
  template <typename Fn>
  std::string CaptureStdout(Fn fn) {
    const fs::path out = root_ / "stdout";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    fn();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fd);
    return ReadFile(out);
  }

  testkit::TempDir dir_;
  fs::path root_;
  mode_t old_umask_ = 0;
};

// First run: no marker, the window shows; a toggle creates the missing configs folder and an
// empty marker, the next one removes it again.
TEST_F(ShowOnStartTest, MarkerRoundTrip) {
  EXPECT_FALSE(isHiddenOnStart());
  EXPECT_EQ(ShowToggleText(), "Hide Window on Start");

  hideOnStart();
  ASSERT_TRUE(fs::exists(marker()));
  EXPECT_EQ(fs::file_size(marker()), 0u);
  EXPECT_EQ(fs::status(marker()).permissions(), static_cast<fs::perms>(0666));
  EXPECT_EQ(fs::status(marker().parent_path()).permissions(), static_cast<fs::perms>(0755));
  EXPECT_TRUE(isHiddenOnStart());
  EXPECT_EQ(ShowToggleText(), "Show Window on Start");

  std::ofstream(marker()) << "content is never read";
  EXPECT_TRUE(isHiddenOnStart());
  hideOnStart();  // truncates, still present
  EXPECT_EQ(fs::file_size(marker()), 0u);

  showOnStart();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(isHiddenOnStart());
  EXPECT_EQ(ShowToggleText(), "Hide Window on Start");
}

// Failures are logged with their fixed messages and leave the setting as the files say.
TEST_F(ShowOnStartTest, FailuresAreLoggedAndTheStateFollowsTheFiles) {
  // A marker whose status cannot be read (a file stands where a folder should be) counts as
  // present, and removing it fails.
  const fs::path blocker = root_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  UseConfigsFolder(blocker);
  EXPECT_TRUE(isHiddenOnStart());
  showOnStart();
  EXPECT_NE(utils::WindowLogStr().find("Error deleting ShowOnStartFile : remove " +
                                       marker().string() + ": Not a directory\n"),
            std::string::npos);
  EXPECT_EQ(ShowToggleText(), "Show Window on Start");

  // The configs folder cannot be made.
  UseConfigsFolder(blocker / "configs");
  hideOnStart();
  EXPECT_NE(utils::WindowLogStr().find("Error ensuring configs folder: "), std::string::npos);

  // The folder exists but the marker cannot be created in it (a folder in its place is kept).
  UseConfigsFolder(root_ / "configs");
  fs::create_directories(marker() / "sub");
  hideOnStart();
  EXPECT_NE(utils::WindowLogStr().find("Error creating ShowOnStartFile : open " +
                                       marker().string() + ": Is a directory\n"),
            std::string::npos);
}

TEST_F(ShowOnStartTest, DesktopShortcutIsWrittenOrItsFailurePrinted) {
  const fs::path home = root_ / "home";
  fs::create_directories(home);
  ASSERT_EQ(setenv("HOME", (home.string() + "/").c_str(), 1), 0);
  const fs::path shortcut = home / "Desktop" / "Keldo_Node.desktop";

  // No Desktop folder: nothing is created, the error is printed and stays out of the window log.
  std::string printed = CaptureStdout([] { CreateDesktopShortcut(); });
  EXPECT_EQ(printed,
            "Error writing file: open " + shortcut.string() + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(shortcut.parent_path()));
  EXPECT_EQ(utils::WindowLogStr().find("Error writing file:"), std::string::npos);

  // An existing, longer file is replaced whole; the new one is not executable.
  fs::create_directories(shortcut.parent_path());
  std::ofstream(shortcut) << std::string(1000, 'x');
  printed = CaptureStdout([] { CreateDesktopShortcut(); });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(ReadFile(shortcut),
            "\n[Desktop Entry]\nVersion=1.00.00\nName=Keldo_Node\nComment=\n"
            "Exec=/opt/keldo/Keldo_Node_Tray\nIcon=/opt/keldo/assets/favicon.ico\n"
            "Terminal=false\nType=Application\nCategories=Utility;Application;\n");
  fs::remove(shortcut);
  (void)CaptureStdout([] { CreateDesktopShortcut(); });
  EXPECT_EQ(fs::status(shortcut).permissions(), static_cast<fs::perms>(0644));

  // No home folder: a one-line notice, no file anywhere.
  for (bool unset : {true, false}) {
    if (unset) {
      unsetenv("HOME");
    } else {
      setenv("HOME", "", 1);
    }
    printed = CaptureStdout([] { CreateDesktopShortcut(); });
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find("HOME"), std::string::npos) << printed;
  }
}

}  // namespace
}  // namespace display
