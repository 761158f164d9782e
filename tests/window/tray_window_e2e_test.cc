// The built tray program in a temporary installation, on a private X server and a private
// session bus with a stand-in tray host: its window opens at start on the Configuration tab in
// the window's colours, with the worker's Running and Connected badges, and a real click on the
// Logs tab shows the module's lines coloured by level. Screenshots of both tabs are kept in the
// build tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_watcher.h"
#include "testing/private_bus.h"
#include "testing/xvfb.h"
#include "testing/test_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 900;

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb kBg{0x1E, 0x21, 0x28}, kSurface{0x28, 0x2C, 0x34}, kPrimary{0x61, 0xAF, 0xEF},
    kDanger{0xE0, 0x6C, 0x75}, kGreen{0x00, 0xFF, 0x00}, kOrange{0xFF, 0xA5, 0x00},
    kSaveRestart{0xD7, 0x8C, 0x3C}, kLogInfo{0x98, 0xC3, 0x79}, kLogWarn{0xE5, 0xC0, 0x7B},
    kLogList{0x19, 0x1C, 0x22};

// Runs a program with `env` and waits; its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Screen {
 public:
  Screen(std::vector<std::uint8_t> rgb) : rgb_(std::move(rgb)) {}  // NOLINT
  bool ok() const { return rgb_.size() == static_cast<std::size_t>(kScreenW * kScreenH * 3); }
  Rgb At(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * kScreenW + x) * 3;
    return Rgb{rgb_[i], rgb_[i + 1], rgb_[i + 2]};
  }
  int Count(Rgb c, int from_y = 0) const {
    int n = 0;
    for (int y = from_y; y < kScreenH; ++y)
      for (int x = 0; x < kScreenW; ++x) n += At(x, y) == c;
    return n;
  }
  // Bounding box of the pixels of `c` in the topmost band of rows that hold it.
  bool TopBand(Rgb c, int& x0, int& y0, int& x1, int& y1) const {
    y0 = -1;
    for (int y = 0; y < kScreenH && y0 < 0; ++y)
      for (int x = 0; x < kScreenW; ++x)
        if (At(x, y) == c) {
          y0 = y;
          break;
        }
    if (y0 < 0) return false;
    x0 = kScreenW;
    x1 = -1;
    y1 = y0;
    for (int y = y0; y < kScreenH; ++y) {
      bool any = false;
      for (int x = 0; x < kScreenW; ++x)
        if (At(x, y) == c) {
          any = true;
          x0 = std::min(x0, x);
          x1 = std::max(x1, x);
        }
      if (!any) break;
      y1 = y;
    }
    return true;
  }
  // Bounding box of the window: the pixels of the window background.
  bool Box(Rgb c, int& x0, int& y0, int& x1, int& y1) const {
    x0 = kScreenW, y0 = kScreenH, x1 = -1, y1 = -1;
    for (int y = 0; y < kScreenH; ++y)
      for (int x = 0; x < kScreenW; ++x)
        if (At(x, y) == c) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    return x1 >= 0;
  }

 private:
  std::vector<std::uint8_t> rgb_;
};

class TrayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    auto bus = display::testing::PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(bus.value());
    watcher_ = std::make_unique<display::testing::FakeWatcher>(bus_->address());
    ASSERT_TRUE(watcher_->Start().ok());

    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    const std::string app = root_ + "/app";
    fs::create_directories(app + "/runtime");
    fs::create_directories(app + "/srcug");
    fs::create_directories(app + "/assets");
    fs::create_directories(root_ + "/home");
    fs::copy_file(KELDO_TEST_TRAY, app + "/Keldo_Node_Tray");
    fs::create_symlink(KELDO_TEST_NODE, app + "/runtime/Keldo_Node_Runtime");
    fs::copy_file(KELDO_TEST_SOURCE "/tests/window/node_module.js", app + "/srcug/main.js");
    for (const char* icon : {"favicon.ico", "favicon-warning.ico"}) {
      fs::copy_file(std::string(KELDO_TEST_SOURCE "/demo/assets/") + icon,
                    app + "/assets/" + icon);
    }
    env_ = {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + root_ + "/home", "DISPLAY=" + xvfb_.display(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
    std::vector<char*> args{const_cast<char*>("Keldo_Node_Tray"), nullptr};
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (root_ + "/stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string exe = app + "/Keldo_Node_Tray";
    ASSERT_EQ(posix_spawn(&tray_, exe.c_str(), &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  void TearDown() override {
    if (tray_ > 0) {
      kill(tray_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(tray_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      if (waitpid(tray_, &status, WNOHANG) == 0) {
        kill(tray_, SIGKILL);
        waitpid(tray_, &status, 0);
      }
    }
    watcher_.reset();
    bus_.reset();
  }

  Screen Shot() {
    const std::string raw = root_ + "/shot.rgb";
    fs::remove(raw);
    RunProgram({"import", "-silent", "-window", "root", "-depth", "8", "RGB:" + raw}, env_);
    std::ifstream in(raw, std::ios::binary);
    return Screen(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  }

  template <typename Pred>
  Screen WaitForScreen(Pred pred, std::chrono::seconds limit = 40s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      Screen s = Shot();
      if ((s.ok() && pred(s)) || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(300ms);
    }
  }

  // Keeps the window's part of the screen as a PNG in the build tree.
  void Keep(const Screen& s, const std::string& name) {
    int x0, y0, x1, y1;
    if (!s.Box(kBg, x0, y0, x1, y1)) return;
    fs::create_directories(KELDO_TEST_SHOT_DIR);
    const std::string crop = std::to_string(x1 - x0 + 1) + "x" + std::to_string(y1 - y0 + 1) +
                             "+" + std::to_string(x0) + "+" + std::to_string(y0);
    RunProgram({"import", "-silent", "-window", "root", "-crop", crop, "+repage",
         std::string(KELDO_TEST_SHOT_DIR) + "/" + name},
        env_);
  }

  std::string Stdout() const {
    std::ifstream in(root_ + "/stdout.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  keldo_test::Xvfb xvfb_{std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"};
  std::unique_ptr<display::testing::PrivateBus> bus_;
  std::unique_ptr<display::testing::FakeWatcher> watcher_;
  utils::testing::TempDir dir_;
  std::string root_;
  std::vector<std::string> env_;
  pid_t tray_ = -1;
};

TEST_F(TrayWindowTest, WindowOpensOnConfigurationAndSwitchesToLogs) {
  // The form is up (Save & Restart drawn) with both badges green.
  Screen config = WaitForScreen([](const Screen& s) {
    return s.Count(kSaveRestart) > 100 && s.Count(kGreen) > 40;
  });
  ASSERT_TRUE(config.ok());
  ASSERT_GT(config.Count(kSaveRestart), 100) << Stdout();
  EXPECT_GT(config.Count(kBg), 100000);
  EXPECT_GT(config.Count(kSurface), 100000);
  EXPECT_GT(config.Count(kDanger), 300);  // the Exit button
  EXPECT_GT(config.Count(kGreen), 40);    // Running and Connected
  EXPECT_EQ(config.Count(kOrange), 0);
  int x0, y0, x1, y1;
  ASSERT_TRUE(config.TopBand(kPrimary, x0, y0, x1, y1));  // the selected tab
  EXPECT_GT(x1 - x0, 60);
  Keep(config, "screenshot-config.png");

  // A real click on the Logs tab, just right of the selected one.
  const int click_x = x1 + 10 + 20;
  const int click_y = (y0 + y1) / 2;
  const auto on_logs = [&](const Screen& s) {
    int a, b, c, d;
    return s.TopBand(kPrimary, a, b, c, d) && a > x0 + 50 && s.Count(kLogInfo) > 20;
  };
  // A click that lands while a slow (sanitized) window is still busy can be lost: click again.
  Screen logs({});
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_EQ(
        RunProgram({KELDO_TEST_XCLICK, std::to_string(click_x), std::to_string(click_y)}, env_),
        0);
    logs = WaitForScreen(on_logs, 15s);
    if (logs.ok() && on_logs(logs)) break;
  }
  int lx0, ly0, lx1, ly1;
  ASSERT_TRUE(logs.TopBand(kPrimary, lx0, ly0, lx1, ly1));
  // The selected tab now starts well right of where Configuration starts (its width changes
  // with its weight, so the Logs tab's exact place does too).
  EXPECT_GT(lx0, x0 + 50) << "the Logs tab is not selected";
  EXPECT_GT(logs.Count(kLogInfo), 20);             // INFO rows
  EXPECT_GT(logs.Count(kLogWarn), 5);              // WARN rows
  EXPECT_GT(logs.Count(kDanger, ly1 + 1), 5);      // ERROR rows, below the tabs
  EXPECT_GT(logs.Count(kLogList), 100000);         // the list area
  EXPECT_EQ(logs.Count(kSaveRestart), 0);
  Keep(logs, "screenshot-logs.png");
}

}  // namespace
