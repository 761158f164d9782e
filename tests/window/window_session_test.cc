// The real window (SDL's software renderer, ImGui) on a private X server: one window at a time,
// replacing, closing, and failing cleanly without a display.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "display/window/window.h"
#include "display/window/window_control.h"
#include "display/window/window_frame.h"
#include "testing/node_settings.h"
#include "testing/xvfb.h"
#include "utils/supervision/config_watch.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"

// Mesa's GL libraries, loaded and unloaded by SDL for each window when SDL_RENDER_DRIVER picks an
// OpenGL renderer, keep allocations of their own until the process ends. They stay loaded here
// (so the leak report can name them) and what they keep is not this code's leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libGLX_mesa.so\nleak:swrast_dri.so\nleak:libLLVM\nleak:libglapi.so\n";
}

namespace display {
namespace {

using namespace std::chrono_literals;

void KeepGlLibrariesLoaded() {
  void* glx = dlopen("libGLX_mesa.so.0", RTLD_NOW | RTLD_NODELETE);
  if (glx == nullptr) return;
  char origin[4096] = {};
  if (dlinfo(glx, RTLD_DI_ORIGIN, origin) == 0) {
    (void)dlopen((std::string(origin) + "/dri/swrast_dri.so").c_str(), RTLD_NOW | RTLD_NODELETE);
  }
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool Ended(std::future<void>& f, std::chrono::milliseconds limit = 20s) {
  return f.wait_for(limit) == std::future_status::ready;
}

class WindowSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KeepGlLibrariesLoaded();
    xvfb_ = new testkit::Xvfb();
    node_ = new testkit::NodeSettingsFolder();
    ASSERT_FALSE(node_->root().empty());
    root_ = node_->root();
    utils::ConfigFileReady.store(true);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    delete node_;
  }
  void SetUp() override {
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    // SDL's video start would otherwise look for a session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  }
  void TearDown() override {
    CloseWindow();
    ASSERT_TRUE(WaitFor([] { return !IsWindowShowing(); }));
  }

  static std::future<void> Open(void (*show)()) { return std::async(std::launch::async, show); }

  static testkit::Xvfb* xvfb_;
  static testkit::NodeSettingsFolder* node_;
  static std::string root_;
};

testkit::Xvfb* WindowSessionTest::xvfb_ = nullptr;
testkit::NodeSettingsFolder* WindowSessionTest::node_ = nullptr;
std::string WindowSessionTest::root_;

TEST_F(WindowSessionTest, AMenuItemReplacesTheOpenWindow) {
  const std::uint64_t before = WindowsOpened();
  auto first = Open(showConfigWindow);
  ASSERT_TRUE(WaitFor([] { return IsWindowShowing(); }));
  EXPECT_EQ(currentTab.load(), 0);

  auto second = Open(showLogsWindow);
  // The first window ends; the second takes its place on the Logs tab.
  ASSERT_TRUE(Ended(first));
  ASSERT_TRUE(WaitFor([&] { return IsWindowShowing() && WindowsOpened() == before + 2; }));
  EXPECT_EQ(currentTab.load(), 1);
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);  // it stays open

  CloseWindow();
  CloseWindow();  // closing a closing window does nothing
  ASSERT_TRUE(Ended(second));
  EXPECT_FALSE(IsWindowShowing());
}

TEST_F(WindowSessionTest, TwoQuickClicksLeaveOneWindow) {
  auto a = Open(showConfigWindow);
  auto b = Open(showConfigWindow);
  // Whichever opened first is replaced by the other: one ends by itself, one stays.
  ASSERT_TRUE(WaitFor([&] {
    return (a.wait_for(0ms) == std::future_status::ready) !=
           (b.wait_for(0ms) == std::future_status::ready);
  }));
  ASSERT_TRUE(WaitFor([] { return IsWindowShowing(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(a.wait_for(0ms) == std::future_status::ready,
            b.wait_for(0ms) == std::future_status::ready);
  CloseWindow();
  EXPECT_TRUE(Ended(a));
  EXPECT_TRUE(Ended(b));
}

TEST_F(WindowSessionTest, WithoutADisplayTheErrorIsLoggedOnce) {
  unsetenv("DISPLAY");
  const std::size_t lines_before = utils::WindowLogStr().size();
  auto f = Open(showConfigWindow);
  ASSERT_TRUE(Ended(f));
  const std::string added = utils::WindowLogStr().substr(lines_before);
  EXPECT_EQ(added.rfind("Error opening window: SDL_Init: ", 0), 0u) << added;
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_FALSE(IsWindowShowing());

  // The next attempt, with a display again, works.
  setenv("DISPLAY", xvfb_->display().c_str(), 1);
  auto again = Open(showLogsWindow);
  ASSERT_TRUE(WaitFor([] { return IsWindowShowing(); }));
  CloseWindow();
  EXPECT_TRUE(Ended(again));
}

TEST_F(WindowSessionTest, HiddenOnStartOpensNoWindow) {
  std::filesystem::create_directories(utils::Settings().ConfigsFolder);
  std::ofstream(utils::Settings().HideOnStartFile).close();
  const std::uint64_t before = WindowsOpened();
  CreateWindow();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(WindowsOpened(), before);
  std::filesystem::remove(utils::Settings().HideOnStartFile);
}

}  // namespace
}  // namespace display
