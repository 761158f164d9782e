// The tray's wiring over a recording tray service: what onReady builds, what each menu click
// does, and the icon following the module's processing flag. No bus and no window: the actions
// are recorded instead of run.
#include "tray/tray_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_tray_service.h"
#include "testing/node_settings.h"
#include "testing/test_util.h"
#include "utils/base/mutex.h"
#include "utils/runtime/app_events.h"
#include "utils/supervision/module_state.h"
#include "utils/supervision/output_reader.h"
#include "utils/runtime/settings.h"
#include "utils/supervision/supervisor.h"

namespace tray {
namespace {

namespace fs = std::filesystem;
using testkit::FakeTrayService;
using testkit::TempDir;
using testkit::WaitUntil;

const std::vector<std::uint8_t> kNormalIcon = {'n', 'o', 'r', 'm', 'a', 'l'};
const std::vector<std::uint8_t> kWarningIcon = {'w', 'a', 'r', 'n'};

class TrayAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = dir_.path();
    fs::create_directories(root + "/assets");
    fs::create_directories(root + "/configs");
    WriteIcon("favicon.ico", kNormalIcon);
    WriteIcon("favicon-warning.ico", kWarningIcon);
    utils::RuntimeSettings s = testkit::NodeSettingsIn(root, "Keldo_Server");
    s.ExeDir = root;
    utils::SetSettings(s);
    utils::WebUIPort = 9123;
    utils::IsModuleProcessing = false;
    // The autostart entry goes to a folder of the test, never the user's.
    if (const char* old = getenv("XDG_CONFIG_HOME")) old_config_home_ = old;
    setenv("XDG_CONFIG_HOME", (root + "/xdg-config").c_str(), 1);
  }

  void TearDown() override {
    tray_.Quit();
    if (runner_.joinable()) runner_.join();
    app_.reset();
    utils::IsModuleProcessing = false;
    if (old_config_home_) {
      setenv("XDG_CONFIG_HOME", old_config_home_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }

  void WriteIcon(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir_.path() + "/assets/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  // Runs the tray as the program does, every action recorded by name.
  void Start() {
    auto record = [this](std::string what) { return [this, what] { Record(what); }; };
    TrayActions actions{
        .show_config_window = record("config window"),
        .show_logs_window = record("logs window"),
        .show_window = record("window"),
        .open = [this](const std::string& target) { Record("open " + target); },
        .show_web_log = record("web log"),
        .open_log_location = record("logs folder"),
        .create_desktop_shortcut = record("shortcut"),
        .exit = record("exit"),
        .create_window = record("first window"),
        .tray_icon_shown = [](bool) {},
        .windows_started = [] { return std::uint64_t{0}; },
    };
    app_ = std::make_unique<TrayApp>(tray_, std::move(actions));
    runner_ = std::thread(
        [this] { (void)tray_.Run([this] { app_->onReady(); }, [this] { app_->onExit(); }); });
  }

  void Record(const std::string& what) {
    utils::MutexLock lock(&mu_);
    actions_.push_back(what);
  }

  std::vector<std::string> Actions() {
    utils::MutexLock lock(&mu_);
    return actions_;
  }

  bool WaitForActions(std::size_t n) {
    return WaitUntil([&] { return Actions().size() >= n; });
  }

  TempDir dir_;
  std::optional<std::string> old_config_home_;
  FakeTrayService tray_;
  std::unique_ptr<TrayApp> app_;
  std::thread runner_;
  utils::Mutex mu_;
  std::vector<std::string> actions_ GUARDED_BY(mu_);
};

// Given the server module's tray, onReady names the tray, sets the normal icon, builds the nine
// items and opens the first window; each click (and one on the icon itself) then runs its own
// action, one after the other.
TEST_F(TrayAppTest, EveryItemRunsItsAction) {
  Start();
  ASSERT_TRUE(WaitForActions(1));
  EXPECT_EQ(Actions(), std::vector<std::string>{"first window"});
  EXPECT_EQ(tray_.Title(), "Keldo_Server");
  EXPECT_EQ(tray_.Tooltip(), "Keldo_Server");
  EXPECT_EQ(tray_.Icons(), std::vector<std::vector<std::uint8_t>>{kNormalIcon});
  const std::vector<FakeTrayService::Item> menu = {
      {1, "Keldo_Server", ""},
      {2, "Open browser", "Open browser"},
      {3, "Logs - Window", ""},
      {4, "Logs - Web", "View web log"},
      {5, "Logs - Folder", "View logs folder"},
      {6, "Create Desktop Shortcut", ""},
      {7, "Hide Window on Start", "Hide Window on Start"},
      {8, "Start at Login", "Start Keldo_Server when you log in", false},
      {9, "Exit", "Exit the whole app"},
  };
  EXPECT_EQ(tray_.Menu(), menu);

  struct Case {
    const char* item;
    const char* action;
  } cases[] = {
      {"Keldo_Server", "config window"},
      {"Open browser", "open http://localhost:9123/"},
      {"Logs - Window", "logs window"},
      {"Logs - Web", "web log"},
      {"Logs - Folder", "logs folder"},
      {"Create Desktop Shortcut", "shortcut"},
      {"Exit", "exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const std::size_t before = Actions().size();
    ASSERT_TRUE(tray_.Click(c.item));
    ASSERT_TRUE(WaitForActions(before + 1));
    EXPECT_EQ(Actions().back(), c.action);
  }
  tray_.Activate();
  ASSERT_TRUE(WaitForActions(1 + std::size(cases) + 1));
  EXPECT_EQ(Actions().back(), "window");

  // The show-on-start item flips the marker and its own title, both ways.
  const std::string marker = utils::Settings().HideOnStartFile;
  auto toggle_reads = [&](const std::string& text) {
    return WaitUntil([&] {
      const auto items = tray_.Menu();
      return items[6].title == text && items[6].tooltip == text;
    });
  };
  ASSERT_TRUE(tray_.Click("Hide Window on Start"));
  EXPECT_TRUE(toggle_reads("Show Window on Start"));
  EXPECT_TRUE(fs::exists(marker));
  ASSERT_TRUE(tray_.Click("Show Window on Start"));
  EXPECT_TRUE(toggle_reads("Hide Window on Start"));
  EXPECT_FALSE(fs::exists(marker));

  // Start at Login writes the autostart entry and checks the item, and back; the check mark
  // follows the file, also when the file cannot be written.
  const std::string entry = dir_.path() + "/xdg-config/autostart/org.keldo.Tray.Server.desktop";
  auto checked_reads = [&](bool checked) {
    return WaitUntil([&] { return tray_.Menu()[7].checked == checked; });
  };
  ASSERT_TRUE(tray_.Click("Start at Login"));
  EXPECT_TRUE(checked_reads(true));
  EXPECT_TRUE(fs::exists(entry));
  ASSERT_TRUE(tray_.Click("Start at Login"));
  EXPECT_TRUE(checked_reads(false));
  EXPECT_FALSE(fs::exists(entry));
  fs::remove_all(dir_.path() + "/xdg-config/autostart");
  std::ofstream(dir_.path() + "/xdg-config/autostart") << "";  // a file where the folder goes
  ASSERT_TRUE(tray_.Click("Start at Login"));
  EXPECT_TRUE(testkit::WaitForLogLine("Error changing Start at Login: "));
  EXPECT_TRUE(checked_reads(false));
  EXPECT_EQ(Actions().size(), 2u + std::size(cases)) << "the toggles run no other action";
}

// Given the icon theme beside the icons, the tray names its folder and each icon by name as
// well; without it, or without a picture of that name in it, no name is given.
TEST_F(TrayAppTest, IconNamesFromTheShippedTheme) {
  const std::string theme = dir_.path() + "/assets/icons";
  fs::create_directories(theme + "/hicolor/32x32/apps");
  std::ofstream(theme + "/hicolor/index.theme") << "[Icon Theme]\n";
  std::ofstream(theme + "/hicolor/32x32/apps/keldo-tray-favicon.png") << "png";
  Start();
  ASSERT_TRUE(WaitForActions(1));
  EXPECT_EQ(tray_.IconThemePath(), theme);
  utils::IsModuleProcessing = true;  // no warning picture in this theme
  utils::NotifyModuleStateChanged();
  EXPECT_TRUE(WaitUntil([&] { return tray_.Icons().size() == 2; }));
  EXPECT_EQ(tray_.IconNames(), (std::vector<std::string>{"keldo-tray-favicon", ""}));
}

// Given no tray that shows the icon, the window learns it (it then minimizes on close), and a
// window hidden on start opens anyway once the tray had its chance; with a tray it stays hidden.
TEST_F(TrayAppTest, WithoutATrayTheWindowIsTheWayBack) {
  struct Case {
    const char* name;
    bool icon_shown;
    std::vector<std::string> actions;
  } cases[] = {
      {"no tray", false, {"first window", "window"}},
      {"a tray shows the icon", true, {"first window"}},
  };
  std::ofstream(utils::Settings().HideOnStartFile) << "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrayService tray;
    tray.SetIconShown(c.icon_shown);
    std::vector<std::string> actions;
    std::mutex mu;
    auto record = [&](const char* what) {
      return [&, what] {
        std::lock_guard lock(mu);
        actions.emplace_back(what);
      };
    };
    auto recorded = [&] {
      std::lock_guard lock(mu);
      return actions;
    };
    std::atomic<bool> shown{!c.icon_shown};
    TrayApp app(tray, TrayActions{.show_window = record("window"),
                                  .exit = [] {},
                                  .create_window = record("first window"),
                                                            .tray_icon_shown = [&](bool s) { shown.store(s); },
                                  .windows_started = [] { return std::uint64_t{0}; }});
    std::thread runner([&] { (void)tray.Run([&] { app.onReady(); }, [] {}); });
    EXPECT_TRUE(WaitUntil([&] { return shown.load() == c.icon_shown; }));
    if (c.icon_shown) {
      // Nothing may happen here, so only waiting out the start's grace period (5 s) shows it.
      std::this_thread::sleep_for(std::chrono::seconds(6));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return recorded().size() == c.actions.size(); }));
    }
    EXPECT_EQ(recorded(), c.actions);
    // Later changes are followed too (a panel that quits or starts), without another check.
    tray.SetIconShown(!c.icon_shown);
    EXPECT_TRUE(WaitUntil([&] { return shown.load() == !c.icon_shown; }));
    EXPECT_EQ(recorded(), c.actions);
    tray.Quit();
    runner.join();
  }
}

// Given the module starts and stops processing, the icon turns to the warning icon and back;
// a missing warning icon is logged and quits the tray instead.
TEST_F(TrayAppTest, IconFollowsTheProcessingFlag) {
  Start();
  ASSERT_TRUE(WaitForActions(1));
  // As the output reader reports a status line: the flag, then the change event.
  auto set_processing = [](bool on) {
    utils::IsModuleProcessing = on;
    utils::NotifyModuleStateChanged();
  };
  set_processing(true);
  EXPECT_TRUE(WaitUntil([&] { return tray_.Icons().size() == 2; }));
  set_processing(false);
  EXPECT_TRUE(WaitUntil([&] { return tray_.Icons().size() == 3; }));
  EXPECT_EQ(tray_.Icons(),
            (std::vector<std::vector<std::uint8_t>>{kNormalIcon, kWarningIcon, kNormalIcon}));
  EXPECT_FALSE(tray_.QuitRequested());

  fs::remove(dir_.path() + "/assets/favicon-warning.ico");
  set_processing(true);
  EXPECT_TRUE(WaitUntil([&] { return tray_.QuitRequested(); }));
  EXPECT_EQ(tray_.Icons().size(), 3u);
  EXPECT_TRUE(testkit::WaitForLogLine("Error loading icon: open " + dir_.path() +
                                             "/assets/favicon-warning.ico"));
}

// The supervisor's and the editor's events become desktop notifications, and the tooltip says
// what the window's badges would (no worker here: "Stopped").
TEST_F(TrayAppTest, EventsBecomeNotificationsAndTheTooltipDescribesTheModule) {
  Start();
  ASSERT_TRUE(WaitForActions(1));
  EXPECT_TRUE(WaitUntil([&] { return tray_.TooltipDescription() == "Stopped"; }));
  utils::PublishAppEvent({utils::AppEventKind::kWorkerStopped, 3, ""});
  const auto notifications = tray_.Notifications();
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].app_name, "Keldo Server");
  EXPECT_EQ(notifications[0].summary, "Keldo Server stopped");
}

// Given the module already processing when the tray comes up, the warning icon follows the normal
// one at once; given no normal icon, nothing is built and the tray quits.
TEST_F(TrayAppTest, IconAtStart) {
  struct Case {
    const char* name;
    bool processing;
    bool normal_icon_present;
    std::vector<std::vector<std::uint8_t>> icons;
    std::size_t menu_items;
  } cases[] = {
      {"processing at start", true, true, {kNormalIcon, kWarningIcon}, 9},
      {"normal icon missing", false, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrayService tray;
    // onReady's last step: the app may be torn down only after it, and the updater may set the
    // warning icon before the menu is built.
    std::atomic<bool> ready_done{false};
    TrayApp app(tray, TrayActions{.exit = [] {}, .create_window = [&] { ready_done = true; }});
    if (!c.normal_icon_present) fs::remove(dir_.path() + "/assets/favicon.ico");
    utils::IsModuleProcessing = c.processing;
    std::thread runner([&] { (void)tray.Run([&] { app.onReady(); }, [] {}); });
    if (c.normal_icon_present) {
      EXPECT_TRUE(WaitUntil([&] { return tray.Icons().size() == c.icons.size(); }));
      EXPECT_TRUE(WaitUntil([&] { return ready_done.load(); }));
      EXPECT_FALSE(tray.QuitRequested());
      tray.Quit();
    }
    runner.join();  // a missing icon quits the tray by itself
    EXPECT_EQ(tray.Icons(), c.icons);
    EXPECT_EQ(tray.Menu().size(), c.menu_items);
  }
}

}  // namespace
}  // namespace tray
