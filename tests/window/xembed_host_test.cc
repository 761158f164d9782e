// The built tray program on an X11-only desktop: a real XEmbed tray (trayer) on a private X
// server, a private session bus with no StatusNotifierWatcher. The icon docks and is drawn, a
// left click shows the window, a right click shows our menu (Escape closes it), the icon docks
// again after the tray restarts, moves to the bus while a watcher is there and back when it
// goes, and the menu's Exit ends the program with status 0. An X server that dies under the
// docked icon ends neither the program nor its worker, and a new server at the same display
// with a tray gets the icon again.

// GoogleTest and our headers first: Xlib's None and Status macros would rename their names.
// clang-format off
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "testing/fake_watcher.h"
#include "testing/installation.h"
#include "testing/private_bus.h"
#include "testing/running_program.h"
#include "testing/test_util.h"
#include "testing/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ProgramOptions;
using testkit::RunningProgram;
using testkit::WaitUntil;

constexpr const char* kIconClass = "keldo_node";  // the item id: the module name in lower case
constexpr unsigned long kMenuBg = 0x282C34;
// The whole test must end well inside its ctest timeout (180 s), so that a failure is reported
// as one, with the step it stopped at, and every child is ended by the test itself.
constexpr auto kTestBudget = 140s;
// Past this, some step is stuck outside any deadline of ours (an Xlib call, a child that does
// not end): the watchdog names the step, kills every child and ends the test process.
constexpr auto kWatchdogLimit = 160s;

// The children's pids, for ending them on the paths that skip the fixture's destructors: the
// watchdog, and exit() (Xlib's handler for a lost server calls it). Left running, they would
// hold the test's output pipe open and ctest would wait for them until its timeout.
std::atomic<pid_t> g_tray_pid{0}, g_trayer_pid{0}, g_bus_pid{0}, g_xvfb_pid{0};

void KillChildren() {
  // The tray program first and gently, so that it ends its module's worker too.
  if (const pid_t tray = g_tray_pid.load(); tray > 0) {
    kill(tray, SIGTERM);
    WaitUntil([&] { return testkit::Gone(tray); }, 3s);
  }
  for (std::atomic<pid_t>* pid : {&g_tray_pid, &g_trayer_pid, &g_bus_pid, &g_xvfb_pid}) {
    if (const pid_t p = pid->exchange(0); p > 0) kill(p, SIGKILL);
  }
}

// The one child process of `parent` (the tray program's module worker); 0 when there is none.
pid_t ChildOf(pid_t parent) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(e.path() / "stat"), stat);
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 1));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The test's own view of the X server: finding windows by class, reading pixels, and input as a
// user gives it (XTest).
class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    // Windows come and go while the tree is walked (the tray's, the menu's): a request about
    // one that is gone fails and the caller sees that in its result. Xlib's default handler
    // would end the whole test process instead.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XClient() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  bool TrayManagerPresent() {
    return XGetSelectionOwner(dpy_, XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False)) != None;
  }

  // The viewable windows of WM_CLASS `cls` anywhere in the tree, with their screen rectangles
  // and whether they sit directly on the root (a popup) or inside another window (docked).
  struct Found {
    Window window;
    Rect rect;
    bool top_level;
  };
  std::vector<Found> FindByClass(const std::string& cls) {
    std::vector<Found> found;
    Walk(DefaultRootWindow(dpy_), true, cls, found);
    return found;
  }

  std::optional<Found> Docked(const std::string& cls) {
    for (const Found& f : FindByClass(cls))
      if (!f.top_level) return f;
    return std::nullopt;
  }
  std::optional<Found> Popup(const std::string& cls) {
    for (const Found& f : FindByClass(cls))
      if (f.top_level) return f;
    return std::nullopt;
  }

  bool TopLevelTitled(const std::string& title) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n) == 0) return false;
    bool found = false;
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      char* name = nullptr;
      if (XGetWindowAttributes(dpy_, children[i], &a) != 0 && a.map_state == IsViewable &&
          XFetchName(dpy_, children[i], &name) != 0 && name != nullptr) {
        found = title == name;
      }
      if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Pixels of a screen rectangle as 0xRRGGBB.
  std::vector<unsigned long> Pixels(const Rect& r) {
    std::vector<unsigned long> out;
    XImage* image =
        XGetImage(dpy_, DefaultRootWindow(dpy_), r.x, r.y, r.w, r.h, AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) out.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
    XDestroyImage(image);
    return out;
  }

  void Click(int x, int y, unsigned button) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    XSync(dpy_, False);
  }

  void Key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  void Walk(Window w, bool on_root, const std::string& cls, std::vector<Found>& found) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy_, w, &root, &parent, &children, &n) == 0) return;
    for (unsigned i = 0; i < n; ++i) {
      const Window c = children[i];
      XClassHint hint{};
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy_, c, &a) != 0 && a.map_state == IsViewable &&
          XGetClassHint(dpy_, c, &hint) != 0) {
        if (hint.res_name != nullptr && cls == hint.res_name) {
          int x = 0, y = 0;
          Window child;
          XTranslateCoordinates(dpy_, c, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
          found.push_back({c, Rect{x, y, a.width, a.height}, on_root});
        }
      }
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
      Walk(c, false, cls, found);
    }
    if (children != nullptr) XFree(children);
  }

  Display* dpy_;
};

class XEmbedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = std::chrono::steady_clock::now();
    watchdog_ = std::thread([this] { Watch(); });
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(KillChildren); });
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    g_xvfb_pid = xvfb_.pid();
    x_ = std::make_unique<XClient>(xvfb_.display());
    ASSERT_TRUE(x_->ok());
    auto bus = testkit::PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(bus.value());
    g_bus_pid = bus_->pid();

    root_ = dir_.path();
    const std::string app = root_ + "/app";
    fs::create_directories(app + "/runtime");
    fs::create_directories(app + "/srcug");
    fs::create_directories(app + "/assets");
    fs::create_directories(root_ + "/configs");
    fs::create_directories(root_ + "/home");
    fs::copy_file(KELDO_TEST_TRAY, app + "/Keldo_Node_Tray");
    fs::copy_file(fs::path(KELDO_TEST_TRAY).parent_path() / "keldo-tray-window",
                  app + "/keldo-tray-window");
    fs::create_symlink(KELDO_TEST_NODE, app + "/runtime/Keldo_Node_Runtime");
    fs::copy_file(KELDO_TEST_SOURCE "/tests/window/node_module.js", app + "/srcug/main.js");
    for (const char* icon : {"favicon.ico", "favicon-warning.ico"}) {
      fs::copy_file(std::string(KELDO_TEST_SOURCE "/demo/assets/") + icon, app + "/assets/" + icon);
    }
    // The window stays closed at start, so the tray is the way in.
    std::ofstream(root_ + "/configs/HideTrayWinOnStart.txt") << "";
    env_ = {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + root_ + "/home", "XDG_CONFIG_HOME=" + root_ + "/home/.config",
            "DISPLAY=" + xvfb_.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
    // As for every program test: the program ends with _exit by design, so threads that have
    // finished by then (the config watch) are never joined and are no leak.
    for (const std::string& v : testkit::SanitizerEnv()) env_.push_back(v);
  }

  void TearDown() override {
    Step("ending the tray program, trayer and the bus");
    tray_.reset();
    trayer_.reset();
    watcher_.reset();
    bus_.reset();
    for (std::atomic<pid_t>* pid : {&g_tray_pid, &g_trayer_pid, &g_bus_pid, &g_xvfb_pid}) {
      pid->store(0);  // ended above, or by Xvfb's own destructor next
    }
    {
      std::lock_guard lock(watchdog_mu_);
      done_ = true;
    }
    watchdog_cv_.notify_all();
    watchdog_.join();
  }

  // Names what the test does now, for the watchdog's message.
  void Step(const char* what) { step_.store(what); }

  // A step's own deadline, cut to what is left of the test's budget.
  std::chrono::milliseconds Within(std::chrono::milliseconds step) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        started_ + kTestBudget - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(step, left));
  }

  void Watch() {
    std::unique_lock lock(watchdog_mu_);
    if (watchdog_cv_.wait_until(lock, started_ + kWatchdogLimit, [this] { return done_; })) {
      return;
    }
    std::fprintf(stderr, "XEmbedHostTest: stuck at \"%s\" after %lld s; killing its children\n",
                 step_.load(), static_cast<long long>(kWatchdogLimit.count()));
    KillChildren();
    _exit(1);
  }


  // A server of our own at `display` (":N"), for the one that comes back after a lost one.
  std::unique_ptr<RunningProgram> StartXvfbAt(const std::string& display) {
    ProgramOptions o;
    o.exe = "/usr/bin/Xvfb";
    o.working_dir = root_;
    o.env = env_;
    o.args = {display, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
    o.terminate_grace = 2s;
    auto server = std::make_unique<RunningProgram>(o);
    g_xvfb_pid = server->pid();
    return server;
  }

  void StartTrayer() {
    ProgramOptions o;
    o.exe = KELDO_TEST_TRAYER;
    o.working_dir = root_;
    o.env = env_;
    o.args = {"--edge",        "top",   "--align",      "right",    "--widthtype",   "pixel",
              "--width",       "120",   "--heighttype", "pixel",    "--height",      "32",
              "--transparent", "false", "--tint",       "0x333333", "--SetDockType", "true"};
    o.terminate_grace = 2s;
    trayer_ = std::make_unique<RunningProgram>(o);
    g_trayer_pid = trayer_->pid();
    ASSERT_TRUE(WaitUntil([&] { return x_->TrayManagerPresent(); }, Within(15s)))
        << "trayer is not up";
  }

  void StartTray() {
    ProgramOptions o;
    o.exe = root_ + "/app/Keldo_Node_Tray";
    o.working_dir = root_;
    o.env = env_;
    o.terminate_grace = 5s;
    o.exit_deadline = 15s;
    tray_ = std::make_unique<RunningProgram>(o);
    g_tray_pid = tray_->pid();
  }

  std::optional<XClient::Found> WaitDocked() {
    std::optional<XClient::Found> icon;
    WaitUntil([&] { return (icon = x_->Docked(kIconClass)).has_value(); }, Within(20s));
    return icon;
  }

  // The icon's picture is the demo's blue "K" badge: strongly blue pixels over the tray's grey.
  int BluePixels(const Rect& r) {
    int n = 0;
    for (unsigned long p : x_->Pixels(r)) {
      const int red = static_cast<int>(p >> 16 & 0xFF), blue = static_cast<int>(p & 0xFF);
      n += blue > red + 80;
    }
    return n;
  }

  std::chrono::steady_clock::time_point started_;
  std::atomic<const char*> step_{"starting Xvfb and the bus"};
  std::mutex watchdog_mu_;
  std::condition_variable watchdog_cv_;
  bool done_ = false;  // guarded by watchdog_mu_
  std::thread watchdog_;
  testkit::Xvfb xvfb_{"1024x768x24"};
  std::unique_ptr<XClient> x_;
  std::unique_ptr<testkit::PrivateBus> bus_;
  std::unique_ptr<testkit::FakeWatcher> watcher_;
  testkit::TempDir dir_;
  std::string root_;
  utils::Environment env_;
  std::unique_ptr<RunningProgram> trayer_;
  std::unique_ptr<RunningProgram> tray_;
};

TEST_F(XEmbedHostTest, DocksClicksMenusRedocksAndExits) {
  Step("starting trayer and the tray program");
  StartTrayer();
  StartTray();

  Step("waiting for the icon to dock and be drawn");
  // Docked, at the size the tray gives it, and drawn.
  std::optional<XClient::Found> icon = WaitDocked();
  ASSERT_TRUE(icon) << "the icon did not dock";
  EXPECT_GT(icon->rect.w, 0);
  ASSERT_TRUE(WaitUntil([&] { return BluePixels(icon->rect) > 40; }, Within(10s)))
      << "the icon is not drawn: " << BluePixels(icon->rect) << " blue pixels";
  EXPECT_FALSE(x_->TopLevelTitled("Keldo_Node")) << "hidden on start with a tray";
  const int cx = icon->rect.x + icon->rect.w / 2, cy = icon->rect.y + icon->rect.h / 2;

  Step("left click: waiting for the window");
  // Left click: the primary action shows the window.
  x_->Click(cx, cy, Button1);
  EXPECT_TRUE(WaitUntil([&] { return x_->TopLevelTitled("Keldo_Node"); }, Within(20s)))
      << testing::PrintToString(tray_->Lines());

  Step("right click: waiting for the menu, then Escape");
  // Right click: our menu, in the menu's colours; Escape closes it.
  x_->Click(cx, cy, Button3);
  std::optional<XClient::Found> menu;
  ASSERT_TRUE(WaitUntil([&] { return (menu = x_->Popup(kIconClass)).has_value(); }, Within(10s)));
  EXPECT_GT(menu->rect.h, 8 * 15) << "eight items";
  int menu_bg = 0;
  for (unsigned long p : x_->Pixels(menu->rect)) menu_bg += p == kMenuBg;
  EXPECT_GT(menu_bg, menu->rect.w * menu->rect.h / 2);
  x_->Key(XK_Escape);
  EXPECT_TRUE(WaitUntil([&] { return !x_->Popup(kIconClass).has_value(); }, Within(10s)));

  Step("restarting trayer: waiting for the icon to leave and dock again");
  // The tray restarts: the icon leaves with it and docks in the new one.
  trayer_.reset();
  EXPECT_TRUE(WaitUntil([&] { return !x_->Docked(kIconClass).has_value(); }, Within(10s)));
  StartTrayer();
  icon = WaitDocked();
  ASSERT_TRUE(icon) << "no dock after the tray restarted";

  Step("a watcher comes and goes: waiting for the icon to move");
  // A watcher appears: the icon moves to the bus; it goes: back to the X11 tray.
  watcher_ = std::make_unique<testkit::FakeWatcher>(bus_->address());
  ASSERT_TRUE(watcher_->Start().ok());
  EXPECT_TRUE(watcher_->WaitForRegistrations(1, Within(10s)));
  EXPECT_TRUE(WaitUntil([&] { return !x_->Docked(kIconClass).has_value(); }, Within(10s)));
  watcher_->Stop();
  icon = WaitDocked();
  ASSERT_TRUE(icon) << "no dock after the watcher left";

  Step("Exit from the menu: waiting for the program to end");
  // Exit from our menu: its last row.
  const int ix = icon->rect.x + icon->rect.w / 2, iy = icon->rect.y + icon->rect.h / 2;
  x_->Click(ix, iy, Button3);
  ASSERT_TRUE(WaitUntil([&] { return (menu = x_->Popup(kIconClass)).has_value(); }, Within(10s)));
  x_->Click(menu->rect.x + 40, menu->rect.y + menu->rect.h - 12, Button1);
  EXPECT_EQ(tray_->WaitExit(), 0);
}

// The X server dies under the docked icon: the program and its worker keep running, the
// program says why once, the icon moves to the bus when a watcher comes, and a new server at the
// same display with a tray gets the icon docked again; Exit from the bus menu still ends with 0.
TEST_F(XEmbedHostTest, SurvivesTheXServerAndDocksInTheNextOne) {
  Step("starting trayer and the tray program");
  StartTrayer();
  StartTray();
  Step("waiting for the icon to dock");
  ASSERT_TRUE(WaitDocked()) << "the icon did not dock";
  pid_t worker = 0;
  ASSERT_TRUE(WaitUntil([&] { return (worker = ChildOf(tray_->pid())) > 0; }, Within(10s)));

  Step("killing Xvfb under the docked icon");
  x_.reset();  // our own connection would take this process down with Xlib's default handler
  xvfb_.Stop();
  const std::string lost = "Lost the connection to the X display " + xvfb_.display();
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : tray_->Lines())
      if (line.starts_with(lost)) return true;
    return false;
  }, Within(10s))) << "no line about the lost display:\n" << testing::PrintToString(tray_->Lines());
  std::this_thread::sleep_for(3s);  // a process that was going to end has ended by now
  EXPECT_FALSE(testkit::Gone(tray_->pid())) << "the program ended with its X server";
  EXPECT_FALSE(testkit::Gone(worker)) << "the worker ended with the X server";
  int lost_lines = 0;
  for (const std::string& line : tray_->Lines()) lost_lines += line.find("X display") != std::string::npos;
  EXPECT_EQ(lost_lines, 1);

  Step("a watcher comes: waiting for the icon on the bus");
  watcher_ = std::make_unique<testkit::FakeWatcher>(bus_->address());
  ASSERT_TRUE(watcher_->Start().ok());
  EXPECT_TRUE(watcher_->WaitForRegistrations(1, Within(10s)));
  watcher_->Stop();

  Step("a new X server and tray at the same display: waiting for the icon to dock there");
  trayer_.reset();
  std::unique_ptr<RunningProgram> server = StartXvfbAt(xvfb_.display());
  ASSERT_TRUE(WaitUntil([&] {
    x_ = std::make_unique<XClient>(xvfb_.display());
    return x_->ok();
  }, Within(10s))) << "the second Xvfb did not start";
  StartTrayer();
  // The program looks again at most 30 s apart.
  EXPECT_TRUE(WaitUntil([&] { return x_->Docked(kIconClass).has_value(); }, Within(40s)))
      << "no dock on the new server";
  EXPECT_FALSE(testkit::Gone(worker));

  Step("ending the program");
  tray_->Signal(SIGTERM);
  EXPECT_EQ(tray_->WaitExit(), 0);
  tray_.reset();
  trayer_.reset();
  x_.reset();
  server.reset();
}

}  // namespace
