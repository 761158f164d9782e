// Given the built tray program with its window open under Xvfb and a node worker running, when
// the X server goes away, the program does not end through Xlib's exit(1): it logs one line and
// takes its normal exit path, so it ends with status 0 and the worker is gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <functional>

#include "testing/fake_watcher.h"
#include "testing/installation.h"
#include "testing/private_bus.h"
#include "testing/running_program.h"
#include "testing/xvfb.h"
#include "testing/test_util.h"

// Last: Xlib defines macros (None, Status, Bool) that clash with the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Gone;
using testkit::RunningProgram;

// Polls less often than the kit's default: each look at the window opens an X connection.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return testkit::WaitUntil(done, limit, 50ms);
}

// Whether a top-level window titled `title` is mapped on `display_name`.
bool HasWindow(const std::string& display_name, const char* title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  bool found = false;
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
        XWindowAttributes attrs;
        found = std::strcmp(name, title) == 0 &&
                XGetWindowAttributes(display, children[i], &attrs) != 0 &&
                attrs.map_state == IsViewable;
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

// The first process whose parent is `parent`, if any.
std::optional<pid_t> ChildOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after its closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent && state != "Z") return std::stoi(name);
  }
  return std::nullopt;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DisplayLossTest, LosingTheXServerTakesTheExitPathAndStopsTheWorker) {
  testkit::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  auto bus = testkit::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message;
  testkit::FakeWatcher watcher(bus.value()->address());
  ASSERT_TRUE(watcher.Start().ok());

  const testkit::Installation inst(
      {.program = KELDO_TEST_TRAY, .entry_source = KELDO_TEST_SOURCE "/tests/window/node_module.js"});
  const std::string& root = inst.root;
  // Xlib writes its own complaint to standard error.
  const int err = open((root + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                       0644);
  ASSERT_GE(err, 0);
  const utils::Environment env = inst.Env(
      {"DISPLAY=" + xvfb.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.value()->address()});

  std::optional<pid_t> worker;
  {
    testkit::ProgramOptions options = inst.Run(env);
    options.inherit_fds = {{err, STDERR_FILENO}};
    options.terminate_grace = 10s;
    RunningProgram tray(options);
    close(err);
    ASSERT_TRUE(WaitFor([&] { return HasWindow(xvfb.display(), "Keldo_Node"); }))
        << "the window did not open";
    ASSERT_TRUE(WaitFor([&] { return (worker = ChildOf(tray.pid())).has_value(); }));

    xvfb.Stop();
    EXPECT_NE(tray.WaitForLine("Lost the connection to the display; exiting"), "");
    EXPECT_EQ(tray.WaitExit(), 0) << ReadAll(root + "/stderr.txt");
    EXPECT_TRUE(tray.HasLine("Exiting..."));
  }
  EXPECT_TRUE(WaitFor([&] { return Gone(*worker); }, 10s))
      << "the worker outlived the program: " << ReadAll("/proc/" + std::to_string(*worker) + "/stat")
      << ReadAll("/proc/" + std::to_string(*worker) + "/cmdline");
  if (!Gone(*worker)) kill(*worker, SIGKILL);
  const std::string errors = ReadAll(root + "/stderr.txt");
  EXPECT_EQ(errors.find("X connection to"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("XIO"), std::string::npos) << errors;
}

}  // namespace
