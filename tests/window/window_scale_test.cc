// The real window on a private X server follows the scale the user chose in the screen's
// resources (Xft.dpi, as xrdb writes it): its first size and its text scale by dpi/96, on a
// screen whose own size says 96 dpi.

#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>

#include "display/window/window.h"
#include "display/window/window_control.h"
#include "testing/node_settings.h"
#include "testing/test_util.h"
#include "testing/xvfb.h"
#include "utils/runtime/settings.h"

// Last: Xlib defines macros (None, Status, Bool) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace display {
namespace {

using namespace std::chrono_literals;

struct Size {
  int w = 0, h = 0;
};

// Sets the screen's resources as xrdb does: the root window's RESOURCE_MANAGER property.
void SetResources(const std::string& display_name, const std::string& resources) {
  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);
  const Atom property = XInternAtom(display, "RESOURCE_MANAGER", False);
  XChangeProperty(display, DefaultRootWindow(display), property, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()),
                  static_cast<int>(resources.size()));
  XSync(display, False);
  XCloseDisplay(display);
}

// The size of the viewable top-level window titled `title`.
std::optional<Size> WindowSize(const std::string& display_name, const std::string& title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  std::optional<Size> found;
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
        XWindowAttributes a;
        if (title == name && XGetWindowAttributes(display, children[i], &a) != 0 &&
            a.map_state == IsViewable) {
          found = Size{a.width, a.height};
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

class WindowScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    ASSERT_FALSE(node_.root().empty());
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    source_.title = node_.settings().ModuleName;
    source_.ico_path = node_.settings().IcoPath;
    source_.form = &form_;
    // The width of a line of text as the window lays it out in its default face, read on the
    // window's own thread between frames.
    source_.refresh = [this](WindowFrameInputs& inputs) {
      inputs.config = ConfigFileOf(node_.settings());
      const ImGuiIO& io = ImGui::GetIO();
      if (io.FontDefault == nullptr || !io.Fonts->IsBuilt()) return;
      const float size = io.FontDefault->FontSize * io.FontGlobalScale;
      text_width_.store(io.FontDefault->CalcTextSizeA(size, FLT_MAX, 0, "Configuration Logs").x);
    };
    source_.act = [](const WindowIntents&, WindowFrameInputs&) {};
  }

  struct Measured {
    Size window;
    float text_width = 0;
  };

  // Opens a window under `resources`, measures it settled, closes it.
  Measured Measure(const std::string& resources) {
    SetResources(xvfb_.display(), resources);
    text_width_.store(0);
    auto window = std::async(std::launch::async, [this] { return RunWindow(source_); });
    Measured m;
    std::optional<Size> size;
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          size = WindowSize(xvfb_.display(), source_.title);
          return size.has_value() && text_width_.load() > 0;
        },
        20s, 20ms));
    if (size) m.window = *size;
    m.text_width = text_width_.load();
    CloseWindow();
    EXPECT_EQ(window.wait_for(20s), std::future_status::ready);
    return m;
  }

  // A screen large enough for the window at 2x, whose own size says 96 dpi.
  testkit::Xvfb xvfb_{"2000x1400x24", "96"};
  testkit::NodeSettingsFolder node_;
  ConfigFormState form_;
  WindowSource source_;
  std::atomic<float> text_width_{0};
};

TEST_F(WindowScaleTest, FirstSizeAndTextFollowXftDpi) {
  const Measured base = Measure("Xcursor.size:\t24\n");  // no Xft.dpi: the screen's 96 dpi
  ASSERT_EQ(base.window.w, 800);
  ASSERT_EQ(base.window.h, 600);
  ASSERT_GT(base.text_width, 0);
  const struct {
    const char* resources;
    float scale;
  } cases[] = {
      {"Xft.dpi:\t96\n", 1},
      {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5f},
      {"Xft.dpi:\t192\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resources);
    const Measured m = Measure(c.resources);
    EXPECT_NEAR(m.window.w, 800 * c.scale, 800 * c.scale * 0.05);
    EXPECT_NEAR(m.window.h, 600 * c.scale, 600 * c.scale * 0.05);
    EXPECT_NEAR(m.text_width, base.text_width * c.scale, base.text_width * c.scale * 0.05);
  }
}

// A scale larger than the screen allows: the first size is capped to the screen.
TEST_F(WindowScaleTest, FirstSizeIsCappedToTheScreen) {
  const Measured m = Measure("Xft.dpi:\t384\n");
  EXPECT_EQ(m.window.w, 2000);
  EXPECT_EQ(m.window.h, 1400);
}

}  // namespace
}  // namespace display
