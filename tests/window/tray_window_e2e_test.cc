// The built tray program in a temporary installation, on a private X server and a private
// session bus with a stand-in tray host: its window opens at start on the Configuration tab in
// the window's colours, with the worker's Running and Connected badges, and a real click on the
// Logs tab shows the module's lines coloured by level. Screenshots of both tabs are kept in the
// build tree.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_watcher.h"
#include "testing/installation.h"
#include "testing/running_program.h"
#include "testing/private_bus.h"
#include "testing/xvfb.h"
#include "testing/test_util.h"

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
    auto bus = testkit::PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(bus.value());
    watcher_ = std::make_unique<testkit::FakeWatcher>(bus_->address());
    ASSERT_TRUE(watcher_->Start().ok());

    root_ = inst_.root;
    env_ = inst_.Env({"DISPLAY=" + xvfb_.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()});
    testkit::ProgramOptions options = inst_.Run(env_);
    options.terminate_grace = 5s;
    tray_ = std::make_unique<testkit::RunningProgram>(options);
  }

  void TearDown() override {
    tray_.reset();  // ended before the bus it talks to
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
    std::string out;
    for (const std::string& line : tray_->Lines()) out += line + "\n";
    return out;
  }

  testkit::Xvfb xvfb_{std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"};
  std::unique_ptr<testkit::PrivateBus> bus_;
  std::unique_ptr<testkit::FakeWatcher> watcher_;
  const testkit::Installation inst_{
      {.program = KELDO_TEST_TRAY, .entry_source = KELDO_TEST_SOURCE "/tests/window/node_module.js"}};
  std::string root_;
  utils::Environment env_;
  std::unique_ptr<testkit::RunningProgram> tray_;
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
