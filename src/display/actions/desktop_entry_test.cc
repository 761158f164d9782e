#include "display/actions/desktop_entry.h"
#include "testing/test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace display {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntryTest, OrdinaryPathsAreWrittenUnchanged) {
  EXPECT_EQ(
      DesktopEntryText("Keldo_Node", "/opt/keldo/Keldo_Node_Tray", "/opt/keldo/assets/favicon.ico"),
      "\n[Desktop Entry]\nVersion=1.00.00\nName=Keldo_Node\nComment=\n"
      "Exec=/opt/keldo/Keldo_Node_Tray\nIcon=/opt/keldo/assets/favicon.ico\n"
      "Terminal=false\nType=Application\nCategories=Utility;Application;\n");
}

TEST(DesktopEntryTest, ReservedCharactersAreQuotedAndEscaped) {
  struct Case {
    const char* path;
    const char* exec;  // the Exec value as written to the file
    const char* icon;  // the same path as an Icon value
  } cases[] = {
      {"/opt/my apps/Keldo_Node_Tray", "\"/opt/my apps/Keldo_Node_Tray\"",
       "/opt/my apps/Keldo_Node_Tray"},
      {"/opt/100%/x", "/opt/100%%/x", "/opt/100%/x"},
      {"/opt/a\"b/$HOME/`id`", "\"/opt/a\\\\\"b/\\\\$HOME/\\\\`id\\\\`\"", "/opt/a\"b/$HOME/`id`"},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\"", "/opt/back\\\\slash"},
      {"/opt/x\nExec=/bin/evil", "\"/opt/x\\nExec=/bin/evil\"", "/opt/x\\nExec=/bin/evil"},
      {"/opt/it's;here&(1)", "\"/opt/it's;here&(1)\"", "/opt/it's;here&(1)"},
      {" lead", "\" lead\"", "\\slead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string text = DesktopEntryText("Keldo_Node", c.path, c.path);
    EXPECT_NE(text.find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\nIcon=") + c.icon + "\n"), std::string::npos) << text;
    // Whatever the path holds, the file keeps its ten lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  }
}

// Given an installation folder whose name holds the awkward characters, a real desktop launcher
// (gio) started from the shortcut runs the program. '%' is left out here: GLib looks for the
// program before it undoes the %% escape, so no spelling of such a path starts under GLib.
TEST(DesktopEntryTest, ShortcutToAnAwkwardPathStartsTheProgram) {
  if (system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio not installed";
  const testkit::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const fs::path root = temp.path();
  const fs::path dir = root / "my apps \"q\" 'a' $HOME `x` \\b ;#&|<>~*?()";
  fs::create_directories(dir);
  const fs::path marker = root / "started";
  const fs::path program = dir / "Keldo Node_Tray";
  { std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" > '" << marker.string() << "'\n"; }
  fs::permissions(program, fs::perms::owner_all);
  const fs::path entry = root / "Keldo_Node.desktop";
  std::ofstream(entry) << DesktopEntryText("Keldo_Node", program.string(),
                                           (dir / "favicon.ico").string());

  const std::string command =
      "cd / && env -u DBUS_SESSION_BUS_ADDRESS gio launch '" + entry.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(system(command.c_str()), 0);
  // The marker exists as soon as the shell opens it; its line is complete once the newline is in.
  auto marker_line = [&] {
    std::stringstream text;
    text << std::ifstream(marker).rdbuf();
    return text.str();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!marker_line().ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(marker_line(), program.string() + "\n");
}

// An installed tray's shortcut goes through the wrapper beside the installation, the way its menu
// entry starts it; anything short of that layout keeps the program's own path.
TEST(DesktopEntryTest, InstalledProgramIsStartedThroughItsWrapper) {
  const testkit::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const fs::path root = temp.path();
  auto make = [](const fs::path& path, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
  };
  const fs::perms exec = fs::perms::owner_all;
  const fs::perms plain = fs::perms::owner_read | fs::perms::owner_write;
  make(root / "usr/bin/keldo-node-tray", exec);
  make(root / "usr/bin/keldo-server-tray", exec);
  make(root / "plain/bin/keldo-node-tray", plain);
  fs::create_directories(root / "dir/bin/keldo-node-tray");
  make(root / "usr/lib/other/node/Keldo_Node_Tray", exec);

  struct Case {
    std::string exe;
    std::string command;  // empty: the program's own path
  } cases[] = {
      {"usr/lib/keldo/node/Keldo_Node_Tray", "usr/bin/keldo-node-tray"},
      {"usr/lib/keldo/server/Keldo_Server_Tray", "usr/bin/keldo-server-tray"},
      {"usr/lib/keldo/be/Keldo_Server_Tray", ""},     // no wrapper for that folder
      {"plain/lib/keldo/node/Keldo_Node_Tray", ""},   // wrapper not executable
      {"dir/lib/keldo/node/Keldo_Node_Tray", ""},     // a folder, not a wrapper
      {"usr/lib/other/node/Keldo_Node_Tray", ""},     // not the package's layout
      {"usr/lib64/keldo/node/Keldo_Node_Tray", ""},
      {"usr/keldo/node/Keldo_Node_Tray", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    const std::string exe = (root / c.exe).string();
    const std::string want = c.command.empty() ? exe : (root / c.command).string();
    EXPECT_EQ(ShortcutCommand(exe), want);
  }
  EXPECT_EQ(ShortcutCommand("Keldo_Node_Tray"), "Keldo_Node_Tray");
  EXPECT_EQ(ShortcutCommand("/Keldo_Node_Tray"), "/Keldo_Node_Tray");
}

}  // namespace
}  // namespace display
