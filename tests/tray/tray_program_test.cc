// The built tray program, copied into a temporary installation and run as a user would run it.
// A private session bus with a fake StatusNotifierWatcher stands in for the desktop panel; the
// test reads the icon and the menu and clicks items over D-Bus as a panel does. The worker is a
// JavaScript fixture on the real runtime, and a stand-in for xdg-open first on PATH records what
// the program opens. DISPLAY is unset, so no window can appear.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_notifications.h"
#include "testing/fake_watcher.h"
#include "testing/installation.h"
#include "testing/panel.h"
#include "testing/private_bus.h"
#include "testing/process_limit.h"
#include "testing/running_program.h"
#include "testing/test_util.h"
#include "utils/base/environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FakeNotifications;
using testkit::FakeWatcher;
using testkit::RecordedNotification;
using testkit::PrivateBus;
using utils::Environment;
using testkit::Gone;
using testkit::RunningProgram;
using testkit::WaitUntil;

using testkit::MenuEntry;
using testkit::Panel;
using ToolTip = Panel::ToolTip;
constexpr auto kDeadline = 30s;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An .ico with one 16x16 32-bpp image of one opaque colour.
std::string SolidIco(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::string out;
  auto put16 = [&](std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  constexpr std::uint32_t kSize = 16;
  constexpr std::uint32_t kMaskBytes = 4 * kSize;  // one 32-bit row of mask bits per pixel row
  constexpr std::uint32_t kBytes = 40 + kSize * kSize * 4 + kMaskBytes;
  put16(0);
  put16(1);
  put16(1);
  out += std::string{static_cast<char>(kSize), static_cast<char>(kSize), 0, 0};
  put16(1);
  put16(32);
  put32(kBytes);
  put32(6 + 16);
  put32(40);
  put32(kSize);
  put32(2 * kSize);
  put16(1);
  put16(32);
  for (int i = 0; i < 6; ++i) put32(0);
  for (std::uint32_t i = 0; i < kSize * kSize; ++i) {
    out += std::string{static_cast<char>(b), static_cast<char>(g), static_cast<char>(r),
                       static_cast<char>(0xFF)};
  }
  out += std::string(kMaskBytes, '\0');
  return out;
}

const std::string kRedIco = SolidIco(0xFF, 0, 0);
const std::string kYellowIco = SolidIco(0xFF, 0xFF, 0);
// The first pixel as the tray shows it: A, R, G, B.
const std::vector<std::uint8_t> kRedPixel = {0xFF, 0xFF, 0x00, 0x00};
const std::vector<std::uint8_t> kYellowPixel = {0xFF, 0xFF, 0xFF, 0x00};

// The tray program installed as <module>/<exe name> with the tray fixture as its worker and
// solid-colour icons, plus a stand-in for xdg-open first on PATH that records what it was asked to
// open.
struct Installation : testkit::Installation {
  explicit Installation(const std::string& exe_name = "Keldo_Node_Tray",
                        const std::string& module = "Keldo_Node")
      : testkit::Installation({.program = KELDO_TEST_TRAY,
                               .exe_name = exe_name,
                               .module = module,
                               .entry_source = KELDO_TEST_TRAY_FIXTURES "/tray_worker.js"}),
        opened(root + "/opened"),
        tokens(root + "/tokens") {
    WriteIcon("favicon.ico", kRedIco);
    WriteIcon("favicon-warning.ico", kYellowIco);
    const std::string stand_in = bin + "/xdg-open";
    std::ofstream(stand_in) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << opened
                            << "'\nprintf '%s\\n' \"${XDG_ACTIVATION_TOKEN-(unset)}\" >> '"
                            << tokens << "'\n";
    fs::permissions(stand_in, fs::perms::owner_all);
  }

  // What the stand-in was asked to open, in order ("<argument count>|<first argument>").
  std::vector<std::string> Opened() const { return Lines(opened); }
  // The XDG_ACTIVATION_TOKEN each opener run had, in order ("(unset)" when it had none).
  std::vector<std::string> Tokens() const { return Lines(tokens); }

  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The kit's environment (no DISPLAY, so no window can appear) on this bus, with the data root.
  Environment Env(const std::string& bus_address) const {
    return testkit::Installation::Env(
        {"rootDataPath=" + data, "DBUS_SESSION_BUS_ADDRESS=" + bus_address});
  }

  std::string opened, tokens;
};

// A running program whose standard output is collected line by line. A program still running
// is ended in order (its termination handler stops the worker), and killed only if that does
// not work.
class Program : public RunningProgram {
 public:
  Program(const Installation& inst, const Environment& env,
          std::vector<std::pair<int, int>> inherit_fds = {})
      : RunningProgram(Options(inst, env, std::move(inherit_fds))) {}

  static testkit::ProgramOptions Options(const Installation& inst, const Environment& env,
                                         std::vector<std::pair<int, int>> inherit_fds = {}) {
    testkit::ProgramOptions options = inst.Run(env);
    options.inherit_fds = std::move(inherit_fds);
    options.line_deadline = options.exit_deadline = kDeadline;
    options.terminate_grace = kDeadline;
    return options;
  }

  // The worker's pid from the fixture's first line.
  pid_t WorkerPid() {
    const std::string line = WaitForLine("worker ");
    return line.empty() ? 0 : std::stoi(line.substr(7));
  }
};

// The port the web log settled on, from the program's lines: the port it announced, or, after
// five refusals, one above the last port refused. nullopt while neither has happened.
std::optional<int> WebLogPort(Program& program) {
  int refused = 0;
  int last_refused = 0;
  for (const std::string& line : program.Lines()) {
    const std::string available = "Web log available at http://localhost:";
    if (line.starts_with(available)) return std::stoi(line.substr(available.size()));
    if (line.starts_with("Port ") && line.ends_with(" is not available, trying next port...")) {
      ++refused;
      last_refused = std::stoi(line.substr(5));
    }
  }
  if (refused == 5) return last_refused + 1;
  return std::nullopt;
}

class TrayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(bus).value();
    watcher_ = std::make_unique<FakeWatcher>(bus_->address());
    ASSERT_TRUE(watcher_->Start());
  }

  void TearDown() override {
    panel_.reset();
    // The program must be gone before the bus (a test ends it or its destructor kills it).
    program_.reset();
    watcher_.reset();
    bus_.reset();
  }

  // Starts the program and waits until its item registered with the watcher.
  void Start(const Installation& inst) {
    const std::size_t before = watcher_->Registrations().size();
    program_ = std::make_unique<Program>(inst, inst.Env(bus_->address()));
    ASSERT_TRUE(watcher_->WaitForRegistrations(before + 1, kDeadline))
        << "the tray never registered";
    panel_ = std::make_unique<Panel>(bus_->address(), watcher_->Registrations().back());
    ASSERT_TRUE(WaitUntil([&] { return panel_->Menu().size() >= 8; }, kDeadline))
        << "the menu never appeared";
  }

  bool WaitForOpened(const Installation& inst, std::size_t n) {
    return WaitUntil([&] { return inst.Opened().size() >= n; }, kDeadline);
  }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeWatcher> watcher_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<Panel> panel_;
};

// The node module's tray: title, tooltip and icon, the eight items in order, each click doing
// its action, and Exit stopping the worker and ending with status 0 without the exit delay.
TEST_F(TrayProgramTest, NodeMenuActsOnEveryItemAndExitEndsAtOnce) {
  Installation inst;
  fs::create_directories(inst.home + "/Desktop");
  Start(inst);
  const pid_t worker = program_->WorkerPid();
  ASSERT_GT(worker, 0);

  EXPECT_EQ(panel_->Property("Title").get<std::string>(), "Keldo_Node");
  EXPECT_EQ(panel_->Property("ToolTip").get<ToolTip>().get<2>(), "Keldo_Node");
  EXPECT_EQ(panel_->IconPixel(), kRedPixel);

  std::vector<std::pair<std::string, std::string>> menu;
  for (const MenuEntry& e : panel_->Menu()) menu.emplace_back(e.label, e.tooltip);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Keldo_Node", ""},
      {"Logs - Window", ""},
      {"Logs - Web", "View web log"},
      {"Logs - Folder", "View logs folder"},
      {"Create Desktop Shortcut", ""},
      {"Hide Window on Start", "Hide Window on Start"},
      {"Start at Login", "Start Keldo_Node when you log in"},
      {"Exit", "Exit the whole app"},
  };
  EXPECT_EQ(menu, expected);

  // Opener items, on the listener's thread, one argument each.
  ASSERT_TRUE(WaitUntil([&] { return WebLogPort(*program_).has_value(); }, kDeadline));
  EXPECT_TRUE(panel_->Click("Logs - Web"));
  ASSERT_TRUE(WaitForOpened(inst, 1));
  EXPECT_TRUE(panel_->Click("Logs - Folder"));
  ASSERT_TRUE(WaitForOpened(inst, 2));
  EXPECT_EQ(inst.Opened(), (std::vector<std::string>{
                               "1|http://localhost:" + std::to_string(*WebLogPort(*program_)) + "/",
                               "1|" + inst.data + "/logs"}));
  EXPECT_TRUE(program_->HasLine("Opening logs folder: " + inst.data + "/logs"));

  // The shortcut.
  const std::string shortcut = inst.home + "/Desktop/Keldo_Node.desktop";
  EXPECT_TRUE(panel_->Click("Create Desktop Shortcut"));
  ASSERT_TRUE(
      WaitUntil([&] { return fs::exists(shortcut) && fs::file_size(shortcut) > 0; }, kDeadline));
  EXPECT_EQ(ReadFile(shortcut),
            "\n[Desktop Entry]\nVersion=1.00.00\nName=Keldo_Node\nComment=\nExec=" + inst.exe +
                "\nIcon=" + inst.app +
                "/assets/favicon.ico\nTerminal=false\nType=Application\n"
                "Categories=Utility;Application;\n");

  // The show-on-start item follows the marker file both ways.
  const std::string marker = inst.data + "/configs/HideTrayWinOnStart.txt";
  auto toggle_reads = [&](const std::string& text) {
    return WaitUntil(
        [&] {
          for (const MenuEntry& e : panel_->Menu()) {
            if (e.label == text && e.tooltip == text) return true;
          }
          return false;
        },
        kDeadline);
  };
  EXPECT_TRUE(panel_->Click("Hide Window on Start"));
  EXPECT_TRUE(toggle_reads("Show Window on Start"));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(panel_->Click("Show Window on Start"));
  EXPECT_TRUE(toggle_reads("Hide Window on Start"));
  EXPECT_FALSE(fs::exists(marker));

  // Start at Login: an autostart entry in the user's config folder that starts this program.
  const std::string entry = inst.home + "/.config/autostart/org.keldo.Tray.Node.desktop";
  panel_->Click("Start at Login");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(entry); }, kDeadline));
  EXPECT_NE(ReadFile(entry).find("\nExec=" + inst.exe + "\n"), std::string::npos);
  panel_->Click("Start at Login");
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(entry); }, kDeadline));

  // Window items without a display: the program carries on.
  EXPECT_TRUE(panel_->Click("Keldo_Node"));
  EXPECT_TRUE(panel_->Click("Logs - Window"));
  EXPECT_TRUE(panel_->Click("Logs - Web"));
  ASSERT_TRUE(WaitForOpened(inst, 3)) << "the listener stopped after a window item";

  EXPECT_TRUE(panel_->Click("Exit"));
  EXPECT_EQ(program_->WaitExit(), 0);
  EXPECT_TRUE(program_->HasLine("Exiting..."));
  EXPECT_FALSE(program_->HasLine("Waiting 10 seconds before exiting"));
  EXPECT_TRUE(WaitUntil([&] { return Gone(worker); }, kDeadline));
}

// Given an opener that stays, as xdg-open does when it runs the browser itself (no desktop
// environment), every later item is still acted on at once, any number of openers may stay,
// and Exit still ends the program. (Before, the menu waited for the opener: the next clicks were
// lost and Exit did nothing until the browser closed.)
TEST_F(TrayProgramTest, OpenersThatStayBlockNeitherTheMenuNorExit) {
  Installation inst;
  const std::string pids = inst.root + "/opener-pids";
  // It records the request and its pid, then stays, holding none of the program's output.
  std::ofstream(inst.bin + "/xdg-open")
      << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << inst.opened << "'\necho $$ >> '"
      << pids << "'\nexec sleep 60 </dev/null >/dev/null 2>&1\n";
  Start(inst);
  ASSERT_TRUE(WaitUntil([&] { return WebLogPort(*program_).has_value(); }, kDeadline));
  EXPECT_TRUE(panel_->Click("Logs - Web"));
  ASSERT_TRUE(WaitForOpened(inst, 1));
  EXPECT_TRUE(panel_->Click("Logs - Folder"));
  EXPECT_TRUE(panel_->Click("Logs - Web"));
  EXPECT_TRUE(WaitForOpened(inst, 3)) << "the menu waited for the first opener";
  EXPECT_TRUE(panel_->Click("Exit"));
  EXPECT_EQ(program_->WaitExit(), 0);
  EXPECT_TRUE(program_->HasLine("Exiting..."));
  for (const std::string& pid : Installation::Lines(pids)) ::kill(std::stoi(pid), SIGKILL);
}

// Exit clicked the way each panel sends it: the call is answered before the program ends, every
// time. Unanswered, the panel got NoReply and lost track of the menu, about once in eight clicks,
// so each way is tried several times.
TEST_F(TrayProgramTest, ExitClickIsAnsweredBeforeTheProgramEnds) {
  constexpr int kRounds = 12;
  const std::pair<const char*, Panel::ClickStyle> styles[] = {
      {"GNOME", Panel::ClickStyle::kGnome},
      {"Plasma", Panel::ClickStyle::kPlasma},
      {"Xfce", Panel::ClickStyle::kXfce},
  };
  Installation inst;
  std::size_t registrations = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& [host, style] : styles) {
      SCOPED_TRACE(std::string(host) + " round " + std::to_string(round));
      Program program(inst, inst.Env(bus_->address()));
      ASSERT_TRUE(watcher_->WaitForRegistrations(++registrations, kDeadline));
      Panel panel(bus_->address(), watcher_->Registrations().back());
      ASSERT_TRUE(WaitUntil([&] { return panel.Menu().size() >= 8; }, kDeadline));
      EXPECT_EQ(panel.ClickExpectingReply(panel.IdOf("Exit"), style), "");
      EXPECT_EQ(program.WaitExit(), 0);
    }
  }
}

// A left click as Plasma, Cinnamon and MATE send it (Activate) is answered with success and
// opens the window (here, with no display, the window's attempt is logged); the activation
// token provided before a menu click reaches the opener.
TEST_F(TrayProgramTest, LeftClickOpensTheWindowAndTheTokenReachesTheOpener) {
  Installation inst;
  Environment env = inst.Env(bus_->address());
  env.push_back("XDG_ACTIVATION_TOKEN=spent-at-start");
  program_ = std::make_unique<Program>(inst, env);
  ASSERT_TRUE(watcher_->WaitForRegistrations(1, kDeadline));
  panel_ = std::make_unique<Panel>(bus_->address(), watcher_->Registrations().back());
  ASSERT_TRUE(WaitUntil([&] { return panel_->Menu().size() >= 8; }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return WebLogPort(*program_).has_value(); }, kDeadline));
  auto window_attempts = [&] {
    std::size_t n = 0;
    for (const std::string& line : program_->Lines()) {
      n += line.starts_with("Error opening window") ? 1 : 0;
    }
    return n;
  };
  // The first window's own attempt at start.
  ASSERT_TRUE(WaitUntil([&] { return window_attempts() >= 1; }, kDeadline));
  const std::size_t attempts_before = window_attempts();

  EXPECT_EQ(panel_->CallItem("Activate", std::int32_t{10}, std::int32_t{20}), "");
  EXPECT_TRUE(WaitUntil([&] { return window_attempts() > attempts_before; }, kDeadline))
      << "a left click did not open the window";
  EXPECT_EQ(panel_->CallItem("ProvideXdgActivationToken", std::string("token-for-click")), "");
  EXPECT_EQ(panel_->ClickExpectingReply(panel_->IdOf("Logs - Web"), Panel::ClickStyle::kPlasma),
            "");
  ASSERT_TRUE(WaitForOpened(inst, 1));
  EXPECT_TRUE(panel_->Click("Logs - Folder"));  // no new token
  ASSERT_TRUE(WaitForOpened(inst, 2));
  EXPECT_EQ(inst.Tokens(), (std::vector<std::string>{"token-for-click", "(unset)"}));
}

// The server module's tray has "Open browser" second; it opens the web UI port of the config.
TEST_F(TrayProgramTest, ServerMenuOpensTheWebInterfaceAtTheConfiguredPort) {
  Installation inst("Keldo_Server_Tray", "Keldo_Server");
  fs::create_directories(inst.data + "/configs");
  std::ofstream(inst.data + "/configs/Keldo_Server_Config.json") << R"({"webUIPort": 9123})";
  Start(inst);
  std::vector<std::string> labels;
  std::string browser_tooltip;
  ASSERT_TRUE(WaitUntil([&] { return panel_->Menu().size() == 9; }, kDeadline));
  for (const MenuEntry& e : panel_->Menu()) {
    labels.push_back(e.label);
    if (e.label == "Open browser") browser_tooltip = e.tooltip;
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Keldo_Server", "Open browser", "Logs - Window", "Logs - Web",
                                      "Logs - Folder", "Create Desktop Shortcut",
                                      "Hide Window on Start", "Start at Login", "Exit"}));
  EXPECT_EQ(browser_tooltip, "Open browser");
  EXPECT_TRUE(panel_->Click("Open browser"));
  ASSERT_TRUE(WaitForOpened(inst, 1));
  EXPECT_EQ(inst.Opened(), std::vector<std::string>{"1|http://localhost:9123/"});
}

// While the worker reports that it is processing the tray shows the warning icon, and the
// normal one again afterwards.
TEST_F(TrayProgramTest, WarningIconWhileTheModuleIsProcessing) {
  Installation inst;
  Start(inst);
  EXPECT_EQ(panel_->IconPixel(), kRedPixel);
  std::ofstream(inst.root + "/processing");
  EXPECT_TRUE(WaitUntil([&] { return panel_->IconPixel() == kYellowPixel; }, kDeadline));
  fs::remove(inst.root + "/processing");
  EXPECT_TRUE(WaitUntil([&] { return panel_->IconPixel() == kRedPixel; }, kDeadline));
}

// An icon that cannot be loaded, at start (favicon.ico) or on the first processing report
// (favicon-warning.ico), is logged, quits the tray and ends the program with status 0 after
// stopping the worker.
TEST_F(TrayProgramTest, UnloadableIconEndsTheProgram) {
  // Files no icon reader may take in whole: a link to an endless device (a private copy of the
  // zero device) and a sparse file far beyond any icon.
  auto link_to_zero = [](const std::string& path) {
    const std::string zero = path + ".zero";
    ASSERT_EQ(mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
    fs::create_symlink(zero, path);
  };
  auto huge = [](const std::string& path) {
    std::ofstream(path) << "x";
    ASSERT_EQ(truncate(path.c_str(), off_t{1} << 30), 0);
  };
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> bytes;  // nullopt: the file is missing, unless `make` makes it
    std::string error;                 // what follows "Error loading icon: "
    std::function<void(const std::string&)> make = nullptr;
  } cases[] = {
      {"missing normal icon", "favicon.ico", std::nullopt, "open "},
      {"empty normal icon", "favicon.ico", "", ""},
      {"undecodable normal icon", "favicon.ico", "not an icon at all", ""},
      {"missing warning icon", "favicon-warning.ico", std::nullopt, "open "},
      {"normal icon linked to an endless device", "favicon.ico", std::nullopt, "read ",
       link_to_zero},
      {"huge warning icon", "favicon-warning.ico", std::nullopt, "read ", huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    const std::string path = inst.app + "/assets/" + c.file;
    fs::remove(path);
    if (c.bytes) inst.WriteIcon(c.file, *c.bytes);
    if (c.make) c.make(path);
    // The warning icon is needed only once the worker reports processing.
    if (std::string(c.file) == "favicon-warning.ico") std::ofstream(inst.root + "/processing");
    Program program(inst, inst.Env(bus_->address()));
    EXPECT_EQ(program.WaitExit(), 0);
    const std::vector<std::string> lines = program.Lines();
    int error_at = -1;
    int exiting_at = -1;
    pid_t worker = 0;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i].starts_with("Error loading icon: " + c.error) && error_at < 0) error_at = i;
      if (lines[i] == "Exiting...") exiting_at = i;
      if (lines[i].starts_with("worker ")) worker = std::stoi(lines[i].substr(7));
    }
    ASSERT_GE(error_at, 0);
    EXPECT_GT(exiting_at, error_at);
    if (!c.bytes && !c.make) {
      EXPECT_EQ(lines[error_at],
                "Error loading icon: open " + path + ": No such file or directory");
    }
    // The worker may not have got to its first line; if it did, it must be stopped.
    if (worker > 0) {
      EXPECT_TRUE(WaitUntil([&] { return Gone(worker); }, kDeadline));
    }
  }
}

// With standard output stalled (a collector that stopped reading), an icon that fails to load
// still ends the program and the worker: the exit path writes nothing it would wait for.
TEST_F(TrayProgramTest, UnloadableIconEndsTheProgramWhileOutputIsStalled) {
  Installation inst;
  fs::remove(inst.app + "/assets/favicon-warning.ico");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  Program program(inst, inst.Env(bus_->address()), {{out[1], STDOUT_FILENO}});
  close(out[1]);
  // Read until the worker is up and the tray icon has its menu, then stop reading.
  std::string seen;
  pid_t worker = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        char buf[4096];
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
          const ssize_t n = read(out[0], buf, sizeof buf);
          if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t at = seen.find("\nworker ");
        if (at != std::string::npos && worker == 0) worker = std::atoi(seen.c_str() + at + 8);
        return worker > 0 && watcher_->Registrations().size() == 1;
      },
      kDeadline))
      << seen;
  // Fill the pipe through a description of our own, so the program's stays blocking.
  const int filler = open(("/proc/self/fd/" + std::to_string(out[0])).c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  close(filler);

  std::ofstream(inst.root + "/processing");
  EXPECT_EQ(program.WaitExit(), 0);
  EXPECT_TRUE(WaitUntil([&] { return Gone(worker); }, kDeadline));
  close(out[0]);
}

// The tooltip keeps the module's name as its title and describes the state the window's badges
// show, following the worker's status lines.
TEST_F(TrayProgramTest, TooltipDescribesTheModulesState) {
  Installation inst;
  Start(inst);
  auto description = [&] { return panel_->Property("ToolTip").get<ToolTip>().get<3>(); };
  EXPECT_TRUE(WaitUntil([&] { return description() == "Running · Disconnected"; }, kDeadline))
      << description();
  EXPECT_EQ(panel_->Property("ToolTip").get<ToolTip>().get<2>(), "Keldo_Node");
  std::ofstream(inst.root + "/processing");
  EXPECT_TRUE(WaitUntil(
      [&] { return description() == "Running · Disconnected · Processing"; }, kDeadline))
      << description();
}

// Desktop notifications: one when the module stops by itself or cannot start, with the module's
// name and the tray icon's picture; none for a stop the user asked for; and without a
// notification service the program behaves as it always did.
TEST_F(TrayProgramTest, NotifiesWhenTheModuleStopsOrCannotStartUnasked) {
  enum class End { kByItself, kExitClicked, kSigterm, kCannotStart };
  struct Case {
    const char* name;
    End end;
    bool service;  // whether a notification service owns its name
    int status;
    std::string summary, body;  // empty: no notification
  } cases[] = {
      {"stops by itself", End::kByItself, true, 3, "Keldo Node stopped",
       "The module ended with exit status 3. Keldo Node closes in 10 seconds."},
      {"stops by itself, no service", End::kByItself, false, 3, "", ""},
      {"Exit clicked", End::kExitClicked, true, 0, "", ""},
      {"SIGTERM", End::kSigterm, true, 0, "", ""},
      {"runtime cannot run", End::kCannotStart, true, 1, "Keldo Node could not start", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNotifications notifications(bus_->address());
    if (c.service) {
      ASSERT_TRUE(notifications.Start());
    }
    Installation inst;
    if (c.end == End::kCannotStart) {
      // There, but not a program anyone may run.
      const std::string runtime = inst.app + "/runtime/Keldo_Node_Runtime";
      fs::remove(runtime);
      std::ofstream(runtime) << "not a program";
      fs::permissions(runtime, fs::perms::owner_read | fs::perms::owner_write);
      program_ = std::make_unique<Program>(inst, inst.Env(bus_->address()));
    } else {
      Start(inst);
      ASSERT_GT(program_->WorkerPid(), 0);
    }
    switch (c.end) {
      case End::kByItself:
        std::ofstream(inst.root + "/exit") << c.status;
        break;
      case End::kExitClicked:
        EXPECT_TRUE(panel_->Click("Exit"));
        break;
      case End::kSigterm:
        program_->Signal(SIGTERM);
        break;
      case End::kCannotStart:
        break;
    }
    EXPECT_EQ(program_->WaitExit(), c.status);
    const std::vector<RecordedNotification> got = notifications.Received();
    if (c.summary.empty()) {
      EXPECT_TRUE(got.empty()) << got.front().summary;
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].app_name, "Keldo Node");
      EXPECT_EQ(got[0].summary, c.summary);
      if (c.end == End::kCannotStart) {
        EXPECT_NE(got[0].body.find("ermission"), std::string::npos) << got[0].body;
      } else {
        EXPECT_EQ(got[0].body, c.body);
      }
      EXPECT_EQ(got[0].hint_names, std::vector<std::string>{"image-data"});  // no sound
      EXPECT_EQ(got[0].image_width, 16);
      EXPECT_EQ(got[0].image_first_pixel, (std::vector<std::uint8_t>{0xFF, 0, 0, 0xFF}));
    }
    panel_.reset();
    program_.reset();
  }
}

// A panel that restarts has an empty registry: the tray registers again.
TEST_F(TrayProgramTest, RegistersAgainAfterTheWatcherRestarts) {
  Installation inst;
  Start(inst);
  const std::size_t before = watcher_->Registrations().size();
  watcher_->Stop();
  ASSERT_TRUE(watcher_->Start());
  EXPECT_TRUE(watcher_->WaitForRegistrations(before + 1, kDeadline));
}

// The web log over a real HTTP client: the worker's lines on any path and method, with the first
// port taken by someone else, and refused for a Host that is not this machine.
TEST_F(TrayProgramTest, WebLogServesTheLogOnLoopback) {
  // Hold 8267 on 127.0.0.1 when it is free; in a parallel run it may already be taken anyway.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8267);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::listen(holder, 1) == 0;

  Installation inst;
  Start(inst);
  const pid_t worker = program_->WorkerPid();
  ASSERT_TRUE(WaitUntil([&] { return WebLogPort(*program_).has_value(); }, kDeadline));
  if (held) {
    EXPECT_TRUE(program_->HasLine("Port 8267 is not available, trying next port..."));
  }
  const std::string available = program_->WaitForLine("Web log available at http://localhost:");
  ::close(holder);
  if (available.empty()) GTEST_SKIP() << "all five web log ports are busy on this machine";
  const int port = *WebLogPort(*program_);

  httplib::Client client("127.0.0.1", port);
  for (const char* path : {"/", "/any/path?x=1"}) {
    auto get = client.Get(path);
    ASSERT_TRUE(get) << path;
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(get->body.find("worker " + std::to_string(worker) + "\n"), std::string::npos);
  }
  auto post = client.Post("/x", "data", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  auto rebound = client.Get("/", {{"Host", "attacker.example:" + std::to_string(port)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

// Without a session bus the program says so once and carries on like the launcher: the worker
// runs, the web log serves, and a termination signal ends it in order.
TEST_F(TrayProgramTest, WithoutASessionBusItRunsLikeTheLauncher) {
  Installation inst;
  Program program(inst, inst.Env("unix:path=" + inst.root + "/no-bus-here"));
  const pid_t worker = program.WorkerPid();
  ASSERT_GT(worker, 0);
  EXPECT_NE(program.WaitForLine("Running without a tray icon: "), "");
  ASSERT_TRUE(WaitUntil([&] { return WebLogPort(program).has_value(); }, kDeadline));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitExit(), 0);
  EXPECT_TRUE(WaitUntil([&] { return Gone(worker); }, kDeadline));
  EXPECT_EQ(watcher_->Registrations().size(), 0u);
}

// Named without "_Tray" the program is the launcher: no tray, no web log, just the worker.
TEST_F(TrayProgramTest, ConsoleModeHasNoTrayAndNoWebLog) {
  Installation inst("Keldo_Node");
  Program program(inst, inst.Env(bus_->address()));
  const pid_t worker = program.WorkerPid();
  ASSERT_GT(worker, 0);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitExit(), 0);
  EXPECT_TRUE(program.HasLine("Running in console"));
  EXPECT_FALSE(WebLogPort(program).has_value());
  EXPECT_EQ(watcher_->Registrations().size(), 0u);
}

// One tray per module and data root: a second start asks the running one to open its window
// (here, with no display, the window's attempt is logged) and ends with status 0 before it
// starts a worker of its own. Another data root is another tray.
TEST_F(TrayProgramTest, SecondStartShowsTheFirstWindowAndEnds) {
  Installation inst;
  Start(inst);
  const pid_t first_worker = program_->WorkerPid();
  ASSERT_GT(first_worker, 0);
  auto window_attempts = [&] {
    std::size_t n = 0;
    for (const std::string& line : program_->Lines()) n += line.starts_with("Error opening window") ? 1 : 0;
    return n;
  };
  const std::size_t attempts_before = window_attempts();

  Program second(inst, inst.Env(bus_->address()));
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_NE(second.WaitForLine("Keldo_Node_Tray is already running for " + inst.data), "");
  EXPECT_FALSE(second.HasLine("Polling for config file to exist: " + inst.data +
                              "/configs/Keldo_Node_Config.json"));
  EXPECT_TRUE(WaitUntil([&] { return window_attempts() > attempts_before; }, kDeadline))
      << "the running tray was not asked to open its window";
  EXPECT_EQ(program_->WorkerPid(), first_worker);
  EXPECT_FALSE(Gone(first_worker));

  // The same installation with another data root runs a tray and a worker of its own.
  Environment other = inst.Env(bus_->address());
  for (std::string& e : other) {
    if (e.starts_with("rootDataPath=")) e += "-other";
  }
  Program third(inst, other);
  const pid_t third_worker = third.WorkerPid();
  EXPECT_GT(third_worker, 0);
  EXPECT_NE(third_worker, first_worker);
}

// The HTTP library ignores SIGPIPE for the whole program and the termination handler blocks the
// termination signals; the worker must still start with default dispositions and an empty mask.
// The runtime here is a shell that reports its own signal state and then becomes the runtime
// (the JavaScript runtime itself ignores SIGPIPE, so it cannot report what it inherited).
TEST_F(TrayProgramTest, WorkerStartsWithDefaultSignalState) {
  Installation inst;
  const std::string runtime = inst.app + "/runtime/Keldo_Node_Runtime";
  fs::remove(runtime);
  // Builtins only: a shell blocks its signals for a moment while it forks a command.
  std::ofstream(runtime) << "#!/bin/sh\nwhile IFS= read -r l; do case \"$l\" in Sig[BI]*) "
                            "echo \"$l\";; esac; done < /proc/$$/status\nexec '"
                         << KELDO_TEST_NODE << "' \"$@\"\n";
  fs::permissions(runtime, fs::perms::owner_all);
  Start(inst);
  const std::string blocked = program_->WaitForLine("SigBlk:");
  const std::string ignored = program_->WaitForLine("SigIgn:");
  ASSERT_FALSE(blocked.empty());
  ASSERT_FALSE(ignored.empty());
  // Signals 1 to 31; glibc's spawn itself leaves its two internal real-time signals ignored.
  const unsigned long kStandardSignals = 0x7fffffffUL;
  EXPECT_EQ(std::stoul(blocked.substr(7), nullptr, 16) & kStandardSignals, 0u) << blocked;
  EXPECT_EQ(std::stoul(ignored.substr(7), nullptr, 16) & kStandardSignals, 0u) << ignored;
}

// Given a process limit reached at each point where the tray program starts a thread or the
// worker, the program either comes up whole or logs one line saying what could not be started
// and ends with status 1: no abort, and no worker left behind. The limit is raised one by one
// until everything runs, the web log included, so every start point is met once. The web log
// alone may fail and leave the rest running. The probe stands in for the runtime: it starts no
// threads of its own, where the real runtime would abort on its first.
TEST(TrayProcessLimitTest, EveryStartPointEndsTheProgramThroughItsExitPath) {
  // The program runs as another user when the test runs as root. The bus comes first: its daemon
  // leaves its parent, and must not become ours.
  auto bus = PrivateBus::Start(PrivateBus::Users::kAny);
  ASSERT_TRUE(bus) << bus.error().message;
  FakeWatcher watcher((*bus)->address());
  ASSERT_TRUE(watcher.Start());
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const testkit::ProcessLimit limited(KELDO_TEST_LIMITED_EXEC,
                                      testkit::ProcessLimit::RootRunsAs::kNobody);
  const std::string kNoFreePort = "Error starting web log server: no free port";
  std::set<std::string> failures;  // the "Error starting ..." lines, the reason cut off
  bool all_running = false;
  for (int limit = 1; limit <= 120 && !all_running; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const testkit::Installation inst({.program = KELDO_TEST_TRAY,
                                      .entry_source = KELDO_TEST_TRAY_FIXTURES "/tray_worker.js",
                                      .runtime = KELDO_TEST_PROBE});
    testkit::ProgramOptions options =
        limited.Under(limit, inst,
                      inst.Run(inst.Env({"rootDataPath=" + inst.data,
                                         "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address()})));
    options.line_deadline = options.exit_deadline = kDeadline;
    const std::size_t registered = watcher.Registrations().size();
    RunningProgram run(options);
    auto has_line = [&](const std::string& prefix) {
      for (const std::string& line : run.Lines()) {
        if (line.starts_with(prefix)) return true;
      }
      return false;
    };
    // Up: the worker, the icon with its menu and the instance check; the web log serving on
    // both addresses, or given up when other programs hold its ports.
    auto up = [&] {
      const pid_t pid = run.pid();
      return watcher.Registrations().size() > registered &&
             testkit::ThreadCount(pid, "wait") == 1 &&
             testkit::ThreadCount(pid, "tray menu") == 1 &&
             testkit::ThreadCount(pid, "tray icon") == 1 &&
             testkit::ThreadCount(pid, "instance check") == 1 &&
             (has_line(kNoFreePort) || testkit::ThreadCount(pid, "weblog-accept") == 2);
    };
    bool running = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
          running = up();
          return running || Gone(run.pid());
        },
        kDeadline));

    if (running) run.Signal(SIGTERM);
    const int status = run.WaitExit();
    if (status == testkit::kNoProcessLimit) {
      GTEST_SKIP() << "no way to give the program a process limit of its own";
    }
    int errors = 0;
    for (const std::string& line : run.Lines()) {
      if (line.starts_with("Error starting ") && !line.starts_with(kNoFreePort)) ++errors;
    }
    if (running && errors == 0) {
      EXPECT_EQ(status, 0);
      all_running = true;
    } else {
      // Also a program that was up: a start after those waited for (the window host's, on the
      // first window) may meet the limit before the termination signal arrives. The window's
      // own process is not a start point of this one: when it cannot start, or cannot start its
      // threads, the tray logs "Error opening window: ..." and carries on.
      std::string what = testkit::ExpectEndedAtAStartPoint(
          run, status, testkit::AfterTheError::kOtherThreadsLines);
      // The runtime's path and the web log's port differ from one run to the next.
      what = std::regex_replace(what, std::regex("port [0-9]+"), "port <port>");
      failures.insert(what == "Error starting Cmd: " + inst.app + "/runtime/Keldo_Node_Runtime"
                          ? "Error starting Cmd: <runtime>"
                          : what);
    }
    EXPECT_TRUE(WaitUntil([] { return testkit::LiveChildren().empty(); }))
        << "a worker outlived the program";
  }
  EXPECT_TRUE(all_running);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // Threads started on several threads at once race for the last free slot, so which of those
  // start points a sweep meets varies; each one met must be one of these, and the main thread's
  // own starts, one after the other, are always met.
  const std::string web = "Error starting web log server: serving the web log on port <port>: ";
  const std::set<std::string> known = {
      "Error starting termination handler: signal handler thread",
      "Error starting single instance check: instance check thread",
      "Error starting supervisor: supervisor thread",
      "Error starting Cmd: output reader thread",
      "Error starting Cmd: <runtime>",
      "Error starting Cmd: config watch thread",
      "Error starting Cmd: wait thread",
      "Error starting web log server: web log thread",
      web + "cannot start its threads",
      web + "cannot start its threads: weblog-accept thread",
      "Error starting tray icon: tray ready thread",
      "Error starting tray icon registration: tray register thread",
      "Error starting tray icon updater: tray icon thread",
      "Error starting tray menu: tray menu thread",
      "Error starting window host: window host thread",
  };
  for (const std::string& failure : failures) EXPECT_TRUE(known.contains(failure)) << failure;
  for (const char* first : {"Error starting termination handler: signal handler thread",
                            "Error starting single instance check: instance check thread",
                            "Error starting supervisor: supervisor thread"}) {
    EXPECT_TRUE(failures.contains(first)) << first;
  }
}

}  // namespace
