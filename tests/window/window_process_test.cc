// The built tray program with its window in a process of its own, under Xvfb with a private bus:
// whichever way the window ends (closed, killed, crashed, its X server gone, no display at all)
// the tray and its worker carry on, one line says why, the icon stays registered and the next
// "Logs - Window" opens a new window once a display is there; only the window's Exit button ends
// everything.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_watcher.h"
#include "testing/installation.h"
#include "testing/panel.h"
#include "testing/private_bus.h"
#include "testing/running_program.h"
#include "testing/test_util.h"
#include "testing/xvfb.h"

#include <httplib.h>

// Last: Xlib defines macros (None, Status, Bool) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::RunningProgram;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return testkit::WaitUntil(done, limit, 50ms);
}

// The viewable top-level window titled `title` on `display_name`: its rectangle.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};
std::optional<Rect> FindWindow(const std::string& display_name, const char* title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  std::optional<Rect> found;
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
        XWindowAttributes a;
        if (std::strcmp(name, title) == 0 && XGetWindowAttributes(display, children[i], &a) != 0 &&
            a.map_state == IsViewable) {
          found = Rect{a.x, a.y, a.width, a.height};
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

// Clicks the middle of the pixels of colour `rgb` inside `r`, as a user would; false when the
// colour is not there.
bool ClickColour(const std::string& display_name, const Rect& r, unsigned long rgb) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  XImage* image = XGetImage(display, DefaultRootWindow(display), r.x, r.y,
                            static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), AllPlanes,
                            ZPixmap);
  long sx = 0, sy = 0, n = 0;
  if (image != nullptr) {
    for (int y = 0; y < r.h; ++y) {
      for (int x = 0; x < r.w; ++x) {
        if ((XGetPixel(image, x, y) & 0xFFFFFF) == rgb) {
          sx += x;
          sy += y;
          ++n;
        }
      }
    }
    XDestroyImage(image);
  }
  if (n > 0) {
    XTestFakeMotionEvent(display, -1, r.x + static_cast<int>(sx / n), r.y + static_cast<int>(sy / n),
                         CurrentTime);
    XFlush(display);
    usleep(150 * 1000);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    usleep(100 * 1000);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
  }
  XCloseDisplay(display);
  return n > 0;
}

// Asks every window titled `title` to close, as its title bar's button would.
void CloseByTitle(const std::string& display_name, const char* title) {
  RunningProgram close({.exe = KELDO_TEST_XCLICK,
                        .working_dir = "/",
                        .env = {"DISPLAY=" + display_name},
                        .args = {"close", title}});
  EXPECT_EQ(close.WaitExit(), 0);
}

// The live child of `parent` whose command name starts with `prefix`.
std::optional<pid_t> ChildNamed(pid_t parent, const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent && state != "Z" && comm.rfind(prefix, 0) == 0) {
      return std::stoi(name);
    }
  }
  return std::nullopt;
}

// A display number no server has now, from a range the kit's self-picking servers (which take
// the lowest free number) do not reach in practice, so parallel tests do not race for it.
std::string FreeDisplay() {
  static unsigned seed = static_cast<unsigned>(getpid());
  for (int tries = 0; tries < 100; ++tries) {
    const int n = 300 + static_cast<int>(rand_r(&seed) % 600);
    const std::string number = std::to_string(n);
    if (access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) != 0 &&
        access(("/tmp/.X" + number + "-lock").c_str(), F_OK) != 0) {
      return ":" + number;
    }
  }
  return "";
}

enum class End { kClose, kExit, kKill, kCrash, kServerGone, kNoDisplay };

struct Case {
  const char* name;
  End end;
  // The start of the one line the tray logs about it; empty: none about the window's end.
  const char* line;
};

constexpr unsigned long kDanger = 0xE06C75;  // the Exit button

class WindowProcessTest : public ::testing::TestWithParam<Case> {};

TEST_P(WindowProcessTest, TheNodeOutlivesTheWindow) {
  const Case& c = GetParam();
  const std::string display = FreeDisplay();
  ASSERT_FALSE(display.empty());
  auto xvfb = c.end == End::kNoDisplay
                  ? nullptr
                  : std::make_unique<testkit::Xvfb>("1280x900x24", "96", display);
  if (xvfb) {
    ASSERT_EQ(xvfb->display(), display) << "Xvfb did not come up on " << display;
  }
  auto bus = testkit::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message;
  testkit::FakeWatcher watcher(bus.value()->address());
  ASSERT_TRUE(watcher.Start().ok());

  const testkit::Installation inst(
      {.program = KELDO_TEST_TRAY, .entry_source = KELDO_TEST_SOURCE "/tests/window/node_module.js"});
  testkit::ProgramOptions options = inst.Run(inst.Env(
      {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + bus.value()->address()}));
  options.terminate_grace = 10s;
  RunningProgram tray(options);
  std::optional<pid_t> worker;
  ASSERT_TRUE(WaitFor([&] { return (worker = ChildNamed(tray.pid(), "Keldo_Node_Run")).has_value(); }))
      << testing::PrintToString(tray.Lines());
  ASSERT_TRUE(watcher.WaitForRegistrations(1, 30s));
  testkit::Panel panel(bus.value()->address(), watcher.Registrations().back());

  std::optional<pid_t> window;
  std::optional<Rect> rect;
  if (c.end == End::kNoDisplay) {
    // The window that opens at start cannot: its error is logged and nothing else happens.
    EXPECT_NE(tray.WaitForLine("Error opening window: "), "");
  } else {
    ASSERT_TRUE(WaitFor([&] { return (rect = FindWindow(display, "Keldo_Node")).has_value(); }))
        << "the window did not open: " << testing::PrintToString(tray.Lines());
    ASSERT_TRUE(WaitFor([&] { return (window = ChildNamed(tray.pid(), "keldo-tray-win")).has_value(); }));
  }

  switch (c.end) {
    case End::kClose:
      CloseByTitle(display, "Keldo_Node");
      break;
    case End::kExit: {
      // The Exit button is the header's only red (the body has red buttons too). Clicked again
      // if a loaded machine let the first click fall before the button's frame.
      const Rect header{rect->x, rect->y, rect->w, std::min(rect->h, 80)};
      ASSERT_TRUE(WaitFor([&] {
        return ClickColour(display, header, kDanger) &&
               testkit::WaitUntil([&] { return tray.HasLine("Exiting..."); }, 3s, 50ms);
      })) << "Exit was not taken: " << testing::PrintToString(tray.Lines());
      EXPECT_EQ(tray.WaitExit(), 0);
      EXPECT_TRUE(tray.HasLine("Exiting..."));
      EXPECT_TRUE(WaitFor([&] { return testkit::Gone(*worker); }, 10s)) << "the worker outlived Exit";
      EXPECT_TRUE(WaitFor([&] { return testkit::Gone(*window); }, 10s)) << "the window outlived Exit";
      return;
    }
    case End::kKill:
      ASSERT_EQ(kill(*window, SIGKILL), 0);
      break;
    case End::kCrash:
      ASSERT_EQ(kill(*window, SIGSEGV), 0);
      break;
    case End::kServerGone:
      xvfb->Stop();
      break;
    case End::kNoDisplay:
      break;
  }
  if (window) {
    EXPECT_TRUE(WaitFor([&] { return testkit::Gone(*window); }, 10s)) << "the window did not end";
  }
  if (*c.line != '\0') {
    EXPECT_NE(tray.WaitForLine(c.line), "") << testing::PrintToString(tray.Lines());
  }
  // The tray and its worker carry on, and the icon is still there to bring a window back.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(kill(tray.pid(), 0), 0) << "the tray ended";
  EXPECT_FALSE(testkit::Gone(*worker)) << "the worker ended";
  EXPECT_EQ(ChildNamed(tray.pid(), "Keldo_Node_Run"), worker);
  EXPECT_FALSE(panel.Menu().empty());
  for (const std::string& line : tray.Lines()) {
    EXPECT_EQ(line.find("Exiting"), std::string::npos) << line;
    if (c.end == End::kClose) {
      EXPECT_EQ(line.find("Window closed"), std::string::npos) << line;
    }
  }

  if (!xvfb || c.end == End::kServerGone) {
    xvfb.reset();
    xvfb = std::make_unique<testkit::Xvfb>("1280x900x24", "96", display);
    ASSERT_EQ(xvfb->display(), display);
  }
  ASSERT_TRUE(panel.Click("Logs - Window"));
  EXPECT_TRUE(WaitFor([&] { return FindWindow(display, "Keldo_Node").has_value(); }))
      << "no new window: " << testing::PrintToString(tray.Lines());
  EXPECT_FALSE(testkit::Gone(*worker));
}

// The window's copy of the log is the web page's, whole, once and in order: after a burst of more
// lines than the log keeps, long ones among them, the lines a stand-in window would list (its
// LogMirror, which feeds the Logs tab) are the page's text byte for byte.
TEST(WindowLogTest, TheWindowListsExactlyTheLinesTheWebPageServes) {
  auto bus = testkit::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message;
  testkit::FakeWatcher watcher(bus.value()->address());
  ASSERT_TRUE(watcher.Start().ok());
  const testkit::Installation inst(
      {.program = KELDO_TEST_TRAY, .entry_source = KELDO_TEST_SOURCE "/tests/window/burst_module.js"});
  fs::copy_file(KELDO_TEST_LOG_PROBE, inst.app + "/keldo-tray-window",
                fs::copy_options::overwrite_existing);
  RunningProgram tray(
      inst.Run(inst.Env({"DBUS_SESSION_BUS_ADDRESS=" + bus.value()->address()})));
  const std::string where = tray.WaitForLine("Web log available at http://localhost:");
  ASSERT_NE(where, "");
  const int port = std::stoi(where.substr(where.rfind(':') + 1));
  ASSERT_NE(tray.WaitForLine("burst done"), "");
  ASSERT_TRUE(watcher.WaitForRegistrations(1, 30s));
  testkit::Panel panel(bus.value()->address(), watcher.Registrations().back());

  // Each show request makes the stand-in write its list; the burst's last line there means every
  // line before it arrived too.
  const std::string mirror_path = inst.root + "/mirror.txt";
  std::string mirror;
  ASSERT_TRUE(WaitFor([&] {
    panel.Click("Logs - Window");
    std::this_thread::sleep_for(200ms);
    std::ifstream in(mirror_path, std::ios::binary);
    mirror.assign(std::istreambuf_iterator<char>(in), {});
    return mirror.size() >= 11 && mirror.compare(mirror.size() - 11, 11, "burst done\n") == 0;
  })) << "the window never got the whole burst: " << mirror.size() << " bytes";

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto page = client.Get("/");
  ASSERT_TRUE(page) << "no answer from the web page";
  EXPECT_EQ(page->status, 200);
  // Trimmed to the log's length: the first 1001 lines of the burst are gone from both.
  EXPECT_EQ(page->body.find("INFO\x1b[0m line 1000\n"), std::string::npos);
  EXPECT_NE(page->body.find("line 5999\n"), std::string::npos);
  EXPECT_TRUE(page->body == mirror) << "page " << page->body.size() << " bytes, window "
                                    << mirror.size() << " bytes";
  EXPECT_EQ(kill(tray.pid(), 0), 0);
}

// A package upgrade replaces the window program beside a running tray. Whether the program on
// disk speaks a wire from before versions (it refuses the hello with status 2), a later one (it
// says so with its status) or names another version in its own hello, the tray logs one line
// naming the cause and the remedy, never a bare status, and runs on.
TEST(WindowWireVersionTest, AReplacedWindowProgramIsOneLineWithTheRemedy) {
  const struct {
    const char* name;
    const char* script;  // the window program on disk
  } cases[] = {
      {"before versions", "#!/bin/sh\nexit 2\n"},
      {"later version", "#!/bin/sh\nexit 5\n"},
      // Its hello: length 5, type 17, version "KW" 3; then it waits to be ended.
      {"another version's hello",
       "#!/bin/sh\nprintf '\\005\\000\\000\\000\\021\\003\\000\\127\\113' >&$KELDO_WINDOW_FD\n"
       "exec sleep 60\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = testkit::PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error().message;
    testkit::FakeWatcher watcher(bus.value()->address());
    ASSERT_TRUE(watcher.Start().ok());
    const testkit::Installation inst(
        {.program = KELDO_TEST_TRAY, .entry_source = KELDO_TEST_SOURCE "/tests/window/node_module.js"});
    const std::string window = inst.app + "/keldo-tray-window";
    fs::remove(window);
    std::ofstream(window) << c.script;
    fs::permissions(window, fs::perms::owner_all);
    RunningProgram tray(
        inst.Run(inst.Env({"DBUS_SESSION_BUS_ADDRESS=" + bus.value()->address()})));
    const auto mismatch = [](const std::string& line) {
      return line.find("Window closed: the window program on disk does not match this running "
                       "program (replaced by an upgrade?); restart the program") !=
             std::string::npos;
    };
    ASSERT_TRUE(watcher.WaitForRegistrations(1, 30s)) << testing::PrintToString(tray.Lines());
    testkit::Panel panel(bus.value()->address(), watcher.Registrations().back());
    ASSERT_TRUE(WaitFor([&] { return panel.Click("Logs - Window"); }));
    ASSERT_TRUE(tray.WaitForLineWhere(mismatch)) << testing::PrintToString(tray.Lines());
    const std::vector<std::string> lines = tray.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), mismatch), 1);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("its process ended with status"), std::string::npos) << line;
      EXPECT_EQ(line.find("its process was ended by signal"), std::string::npos) << line;
    }
    EXPECT_EQ(kill(tray.pid(), 0), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WindowProcessTest,
    ::testing::Values(Case{"Close", End::kClose, ""}, Case{"Exit", End::kExit, ""},
                      Case{"Killed", End::kKill, "Window closed: its process "},
                      Case{"Crashed", End::kCrash, "Window closed: its process "},
                      Case{"XServerGone", End::kServerGone,
                           "Window closed: lost the connection to the display"},
                      Case{"NoDisplay", End::kNoDisplay, ""}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
