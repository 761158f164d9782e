#include "display/actions/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "display/actions/desktop_entry.h"
#include "testing/test_util.h"
#include "utils/runtime/settings.h"

namespace display {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    UseProgram("Keldo_Node", "/opt/keldo demo/Keldo_Node_Tray");
  }
  void UseProgram(const std::string& module, const std::string& exe) {
    utils::RuntimeSettings s;
    s.ModuleName = module;
    s.ExePath = exe;
    utils::SetSettings(s);
  }

  testkit::TempDir dir_;
  fs::path root_;
  ScopedEnv home_{"HOME", nullptr};
  ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv sandbox_{"FLATPAK_ID", nullptr};
};

// The entry's bytes, with a program path the Exec key must quote; a missing config folder is
// made private to the user.
TEST_F(AutostartTest, EntryBytes) {
  ScopedEnv config("XDG_CONFIG_HOME", (root_ / "config").c_str());
  ASSERT_TRUE(SetStartAtLogin(true));
  for (const char* folder : {"config", "config/autostart"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  const fs::path entry = root_ / "config/autostart/org.keldo.Tray.Node.desktop";
  EXPECT_EQ(AutostartEntryPath(), entry.string());
  EXPECT_EQ(ReadFile(entry),
            "[Desktop Entry]\nType=Application\nName=Keldo Node\n"
            "Comment=Started at login by its own menu\n"
            "Exec=\"/opt/keldo demo/Keldo_Node_Tray\"\nIcon=org.keldo.Tray\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// Where the entry goes and what it starts: the config folder from the environment, the wrapper
// of the package layout, the sandbox's launcher inside the sandbox.
TEST_F(AutostartTest, PlaceAndCommand) {
  // The package layout: <prefix>/lib/keldo/server/<program> beside <prefix>/bin/keldo-server-tray.
  const fs::path prefix = root_ / "usr";
  fs::create_directories(prefix / "lib/keldo/server");
  fs::create_directories(prefix / "bin");
  const fs::path wrapper = prefix / "bin/keldo-server-tray";
  std::ofstream(wrapper) << "#!/bin/sh\n";
  fs::permissions(wrapper, fs::perms::owner_all);

  struct Case {
    const char* name;
    const char* module;
    std::string exe;
    const char* home;
    const char* xdg_config;
    const char* sandbox;
    std::string path;  // empty: no place for it
    std::string exec;
  } cases[] = {
      {"XDG_CONFIG_HOME", "Keldo_Node", "/opt/k/Keldo_Node_Tray", "/h", "/c", nullptr,
       "/c/autostart/org.keldo.Tray.Node.desktop", "/opt/k/Keldo_Node_Tray"},
      {"relative XDG_CONFIG_HOME is ignored", "Keldo_Node", "/opt/k/Keldo_Node_Tray", "/h", "c",
       nullptr, "/h/.config/autostart/org.keldo.Tray.Node.desktop", "/opt/k/Keldo_Node_Tray"},
      {"package layout", "Keldo_Server", (prefix / "lib/keldo/server/Keldo_Server_Tray").string(),
       "/h", nullptr, nullptr, "/h/.config/autostart/org.keldo.Tray.Server.desktop",
       wrapper.string()},
      {"sandbox", "Keldo_Node", "/app/lib/keldo/node/Keldo_Node_Tray", "/h",
       "/h/.var/app/org.keldo.Tray/config", "org.keldo.Tray",
       "/h/.config/autostart/org.keldo.Tray.Node.desktop",
       "flatpak run --command=keldo-node-tray org.keldo.Tray"},
      {"no home", "Keldo_Node", "/opt/k/Keldo_Node_Tray", nullptr, nullptr, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseProgram(c.module, c.exe);
    ScopedEnv home("HOME", c.home);
    ScopedEnv config("XDG_CONFIG_HOME", c.xdg_config);
    ScopedEnv sandbox("FLATPAK_ID", c.sandbox);
    EXPECT_EQ(AutostartEntryPath(), c.path);
    if (c.path.empty()) {
      EXPECT_FALSE(SetStartAtLogin(true));
      EXPECT_FALSE(IsStartedAtLogin());
      continue;
    }
    // Written under a real folder: the case's place with the temporary root in front.
    const std::string real_home = (root_ / "home" / c.name).string();
    ScopedEnv real("HOME", (real_home + c.home).c_str());
    ScopedEnv real_config("XDG_CONFIG_HOME",
                          c.xdg_config && c.xdg_config[0] == '/'
                              ? (real_home + c.xdg_config).c_str()
                              : c.xdg_config);
    ASSERT_TRUE(SetStartAtLogin(true));
    const std::string text = ReadFile(real_home + c.path);
    EXPECT_NE(text.find("\nExec=" + c.exec + "\n"), std::string::npos) << text;
  }
}

// The toggle's state is read back from the file: written, turned off by the session's settings
// (Hidden or the GNOME key, in the main group only), removed, removed again.
TEST_F(AutostartTest, ToggleStateFollowsTheFile) {
  ScopedEnv config("XDG_CONFIG_HOME", (root_ / "config").c_str());
  const fs::path entry = AutostartEntryPath();
  EXPECT_FALSE(IsStartedAtLogin());
  ASSERT_TRUE(SetStartAtLogin(true));
  EXPECT_TRUE(IsStartedAtLogin());

  struct Case {
    const char* extra;
    bool started;
  } cases[] = {
      {"Hidden=true\n", false},
      {"X-GNOME-Autostart-enabled = false\n", false},
      {"Hidden=false\n", true},
      {"[Desktop Action x]\nHidden=true\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    ASSERT_TRUE(SetStartAtLogin(true));
    std::ofstream(entry, std::ios::app) << c.extra;
    EXPECT_EQ(IsStartedAtLogin(), c.started);
  }
  // Turning it on again replaces a disabled entry with an enabled one.
  ASSERT_TRUE(SetStartAtLogin(true));
  EXPECT_TRUE(IsStartedAtLogin());

  ASSERT_TRUE(SetStartAtLogin(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(IsStartedAtLogin());
  EXPECT_TRUE(SetStartAtLogin(false)) << "removing a missing entry is no error";

  // A file where the entry's folder belongs is an error, not a crash or a silent success.
  fs::remove_all(root_ / "config/autostart");
  std::ofstream(root_ / "config/autostart") << "";
  EXPECT_FALSE(SetStartAtLogin(true));
  EXPECT_FALSE(IsStartedAtLogin());
}

// Module names become desktop entry ids.
TEST(DesktopEntryIdTest, FromModuleName) {
  EXPECT_EQ(DesktopEntryId("Keldo_Node"), "org.keldo.Tray.Node");
  EXPECT_EQ(DesktopEntryId("Keldo_Server"), "org.keldo.Tray.Server");
  EXPECT_EQ(DesktopEntryId("My-App"), "org.keldo.Tray.My_App");
  EXPECT_EQ(DesktopEntryId("Keldo_"), "org.keldo.Tray.Module");
}

}  // namespace
}  // namespace display
