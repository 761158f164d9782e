// The real window (SDL's software renderer, ImGui) on a private X server, fed by a source the
// test fills in: it draws from the inputs, redraws on news, closes, and fails cleanly without a
// display.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <chrono>
#include <atomic>
#include <future>
#include <thread>

#include "display/window/window.h"
#include "display/window/window_control.h"
#include "testing/node_settings.h"
#include "testing/xvfb.h"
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

bool Ended(std::future<utils::Status>& f, std::chrono::milliseconds limit = 20s) {
  return f.wait_for(limit) == std::future_status::ready;
}

class WindowSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KeepGlLibrariesLoaded();
    xvfb_ = new testkit::Xvfb();
    node_ = new testkit::NodeSettingsFolder();
    ASSERT_FALSE(node_->root().empty());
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
    const utils::RuntimeSettings& settings = node_->settings();
    source_.title = settings.ModuleName;
    source_.ico_path = settings.IcoPath;
    source_.form = &form_;
    source_.refresh = [this](WindowFrameInputs& inputs) {
      inputs.tab = tab_.load();
      inputs.config = ConfigFileOf(settings_);
      refreshes_.fetch_add(1);
    };
    source_.act = [](const WindowIntents&, WindowFrameInputs&) {};
    settings_ = settings;
  }
  void TearDown() override {
    CloseWindow();
    ASSERT_TRUE(WaitFor([] { return !IsWindowShowing(); }));
  }

  std::future<utils::Status> Open() {
    return std::async(std::launch::async, [this] { return RunWindow(source_); });
  }

  static testkit::Xvfb* xvfb_;
  static testkit::NodeSettingsFolder* node_;
  utils::RuntimeSettings settings_;
  ConfigFormState form_;
  WindowSource source_;
  std::atomic<WindowTab> tab_{WindowTab::kConfiguration};
  std::atomic<int> refreshes_{0};
};

testkit::Xvfb* WindowSessionTest::xvfb_ = nullptr;
testkit::NodeSettingsFolder* WindowSessionTest::node_ = nullptr;

TEST_F(WindowSessionTest, NewsGetsAFrameAndCloseEndsTheWindow) {
  auto window = Open();
  ASSERT_TRUE(WaitFor([] { return IsWindowShowing(); }));
  // Idle, the window sleeps; news from its source gets a frame with fresh inputs.
  ASSERT_TRUE(WaitFor([&] { return refreshes_.load() >= 2; }));
  const int before = refreshes_.load();
  tab_.store(WindowTab::kLogs);
  RedrawWindow();
  ASSERT_TRUE(WaitFor([&] { return refreshes_.load() > before; }));
  EXPECT_EQ(window.wait_for(300ms), std::future_status::timeout);  // it stays open

  CloseWindow();
  CloseWindow();  // closing a closing window does nothing
  ASSERT_TRUE(Ended(window));
  EXPECT_TRUE(window.get());
  EXPECT_FALSE(IsWindowShowing());
}

TEST_F(WindowSessionTest, WithoutADisplayTheErrorNamesTheStep) {
  unsetenv("DISPLAY");
  auto failed = Open();
  ASSERT_TRUE(Ended(failed));
  const utils::Status status = failed.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message.rfind("Error opening window: SDL_Init: ", 0), 0u)
      << status.error().message;
  EXPECT_FALSE(IsWindowShowing());

  // The next attempt, with a display again, works.
  setenv("DISPLAY", xvfb_->display().c_str(), 1);
  auto again = Open();
  ASSERT_TRUE(WaitFor([] { return IsWindowShowing(); }));
  CloseWindow();
  ASSERT_TRUE(Ended(again));
  EXPECT_TRUE(again.get());
}

}  // namespace
}  // namespace display
