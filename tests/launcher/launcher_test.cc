// The built launcher, copied into temporary installation layouts and run as a user would run it.
// Each test has its own folder, so the slow cases (the 10-second exit delay) run in parallel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/installation.h"
#include "testing/process_limit.h"
#include "testing/running_program.h"
#include "testing/test_util.h"
#include "utils/base/environment.h"

namespace {

namespace fs = std::filesystem;
using utils::Environment;
using testkit::ExpectEndedAtAStartPoint;
using testkit::Gone;
using testkit::kNoProcessLimit;
using testkit::LiveChildren;
using testkit::ProcessLimit;
using testkit::ProgramOptions;
using testkit::ThreadCount;
using testkit::RunningProgram;
using testkit::WaitUntil;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number after `word` in a line such as "worker 123".
pid_t PidAfter(const std::string& line, int index = 1) {
  std::istringstream in(line);
  std::string word;
  pid_t pid = 0;
  for (int i = 0; i < index; ++i) in >> word;
  in >> pid;
  return pid;
}

// The launcher installed as Keldo_Node (or `name`) with a fixture as its entry file: in the
// production layout (srcug/main.js), the development layout (apps/node/srcjs/main.js) or with
// none; `runtime` stands in for node.
struct Installation : testkit::Installation {
  enum class Layout { kProduction, kDevelopment, kNoEntry };

  explicit Installation(const std::string& fixture, Layout layout = Layout::kProduction,
                        const std::string& name = "Keldo_Node",
                        const std::string& runtime = KELDO_TEST_NODE)
      : testkit::Installation(
            {.program = KELDO_TEST_LAUNCHER,
             .exe_name = name,
             .entry_source = layout == Layout::kNoEntry
                                 ? ""
                                 : std::string(KELDO_TEST_FIXTURES) + "/" + fixture,
             .layout = layout == Layout::kDevelopment ? testkit::InstallOptions::Layout::kDevelopment
                                                      : testkit::InstallOptions::Layout::kProduction,
             .runtime = runtime}),
        exe_dir(app) {}

  std::string exe_dir;
};

// A running launcher whose standard output is collected line by line. It is killed at once if
// a test leaves it running.
class Launcher : public RunningProgram {
 public:
  Launcher(const Installation& inst, const Environment& env, bool pass_extra_fd = false)
      : Launcher(inst, env, pass_extra_fd,
                 // A descriptor the launcher inherits without close-on-exec: it must not reach
                 // the worker.
                 open((inst.root + "/inherited").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {}

 private:
  Launcher(const Installation& inst, const Environment& env, bool pass_extra_fd, int extra)
      : RunningProgram(Options(inst, env, pass_extra_fd, extra)) {
    close(extra);
  }

  static testkit::ProgramOptions Options(const Installation& inst, const Environment& env,
                                         bool pass_extra_fd, int extra) {
    testkit::ProgramOptions options = inst.Run(env);
    if (pass_extra_fd) options.inherit_fds = {{extra, 7}};
    options.exit_deadline = std::chrono::seconds(40);
    return options;
  }
};

int Find(const std::vector<std::string>& lines, const std::string& prefix, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].starts_with(prefix)) return i;
  }
  return -1;
}

// The handler's line ends the output, except that the supervisor may still report the killed
// worker's end while the handler is ending the process (both race to end it; the handler's
// status was claimed first).
void ExpectEndedBySignal(const std::vector<std::string>& lines, const std::string& name) {
  const int received = Find(lines, "Received signal: " + name);
  ASSERT_GE(received, 0);
  const std::vector<std::string> allowed = {"Process exited with status -1",
                                            "Child process exited"};
  const std::vector<std::string> after(lines.begin() + received + 1, lines.end());
  ASSERT_LE(after.size(), allowed.size());
  EXPECT_EQ(after, std::vector<std::string>(allowed.begin(), allowed.begin() + after.size()));
}

TEST(LauncherTest, StartUpLinesComeInOrderAndTheWorkerGetsItsEnvironment) {
  Installation inst("report.js");
  fs::create_directories(inst.apps + "/configs");
  std::ofstream(inst.apps + "/configs/Keldo_Node_Config.json") << R"({"webUIPort": "9100"})";
  // An option the runtime would reject must be filtered out; an inherited marker overridden.
  Launcher run(inst, inst.Env({"NODE_OPTIONS=--disable-asserts --no-warnings",
                               "executedByTray=false"}));
  ASSERT_NE(run.WaitForLine("report done"), "");
  const pid_t worker = PidAfter(run.WaitForLine("worker "));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(), 0);

  std::vector<std::string> lines = run.Lines();
  const std::string& e = inst.exe_dir;
  const std::vector<std::string> start_up = {
      "Loading...",
      inst.exe,
      "Running in console",
      "Found Keldo entry file:" + inst.entry,
      "ExeDir:" + e,
      "AppsDir:" + inst.apps,
      "RootDataPath:" + inst.apps,
      "IcoPath:" + e + "/assets/favicon.ico",
      "NodeExePath:" + e + "/runtime/Keldo_Node_Runtime",
      "MainJsPath:" + inst.entry,
      "LogLocation:" + inst.apps + "/logs",
      "ModuleName:Keldo_Node",
      "IsProd:true",
      "IsTray:false",
      "ExePath:" + inst.exe,
      "WebUIPort:9100",
      "ModuleConfigPath:" + inst.apps + "/configs/Keldo_Node_Config.json",
      std::string("AppVersion:") + KELDO_TEST_APP_VERSION,
  };
  ASSERT_GE(lines.size(), start_up.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + start_up.size()), start_up);
  EXPECT_GE(Find(lines, "Polling for config file to exist: " + inst.apps + "/configs/"), 0);
  EXPECT_GE(Find(lines, "Config file found after 0ms"), 0);

  EXPECT_GE(Find(lines, "env:NODE_OPTIONS=--no-warnings"), 0);
  EXPECT_EQ(Find(lines, "env:NODE_OPTIONS=--disable"), -1);
  EXPECT_GE(Find(lines, "env:executedByTray=true"), 0);
  EXPECT_EQ(Find(lines, "env:executedByTray=false"), -1);
  EXPECT_EQ(Find(lines, "env:KELDO_FLATPAK"), -1);
  ExpectEndedBySignal(lines, "terminated");

  EXPECT_EQ(ReadFile(inst.apps + "/configs/Last_Run_Keldo_Node.txt"), "Keldo_Node");
  EXPECT_TRUE(WaitUntil([&] { return Gone(worker); }));
}

// Given a config path that is a FIFO nobody writes to, or a link to an endless device, start-up
// neither waits nor runs out of memory reading the web UI port: the default port is used, the
// worker starts, and the file is left as it was.
TEST(LauncherTest, ConfigThatIsNoRegularFileDoesNotStopStartUp) {
  struct Case {
    const char* name;
    bool fifo;  // else a link to a private copy of the zero device
  } cases[] = {{"FIFO", true}, {"link to an endless device", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst("report.js");
    const std::string config = inst.apps + "/configs/Keldo_Node_Config.json";
    fs::create_directories(inst.apps + "/configs");
    if (c.fifo) {
      ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
    } else {
      const std::string zero = inst.root + "/zero";
      if (mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) {
        ADD_FAILURE() << "cannot make a device node here";
        continue;
      }
      fs::create_symlink(zero, config);
    }
    Launcher run(inst, inst.Env());
    ASSERT_NE(run.WaitForLine("report done"), "") << "start-up did not reach the worker";
    const pid_t worker = PidAfter(run.WaitForLine("worker "));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
    const std::vector<std::string> lines = run.Lines();
    EXPECT_GE(Find(lines, "WebUIPort:8265"), 0);
    EXPECT_GE(Find(lines, "Config file found after 0ms"), 0);
    EXPECT_TRUE(WaitUntil([&] { return Gone(worker); }));
    struct stat st;
    ASSERT_EQ(lstat(config.c_str(), &st), 0);
    EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
  }
}

TEST(LauncherTest, MissingEntryFileEndsWithStatusOne) {
  Installation inst("", Installation::Layout::kNoEntry);
  Launcher run(inst, inst.Env());
  EXPECT_EQ(run.WaitExit(), 1);
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{"Loading...", inst.exe, "Running in console",
                                                   "Unable to find Keldo main.js file"}));
  EXPECT_FALSE(fs::exists(inst.apps + "/configs"));
}

// Under a "_Tray" name in the development layout with rootDataPath ending in "/": tray mode is
// reported but the launcher still supervises; development paths are cleaned.
TEST(LauncherTest, DevelopmentLayoutUnderATrayName) {
  Installation inst("report.js", Installation::Layout::kDevelopment, "Keldo_Node_Tray");
  const std::string data = inst.root + "/data/";
  Launcher run(inst, inst.Env({"rootDataPath=" + data}));
  ASSERT_NE(run.WaitForLine("report done"), "");
  run.Signal(SIGINT);
  EXPECT_EQ(run.WaitExit(), 0);

  std::vector<std::string> lines = run.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "Running in tray");
  for (const std::string& want : std::vector<std::string>{
           "IsTray:true", "IsProd:false", "RootDataPath:" + data, "MainJsPath:" + inst.entry,
        "LogLocation:" + inst.root + "/data/node/logs",
        "ModuleConfigPath:" + inst.root + "/data/node/configs/Keldo_Node_Config.json",
        "Setting working directory to: " + inst.apps + "/node", "cwd " + inst.apps + "/node"}) {
    EXPECT_GE(Find(lines, want), 0) << want;
  }
  EXPECT_EQ(ReadFile(inst.root + "/data/node/configs/Last_Run_Keldo_Node.txt"),
            "Keldo_Node_Tray");
  ExpectEndedBySignal(lines, "interrupt");
}

struct ExitCase {
  const char* name;
  const char* exit;  // KELDO_TEST_EXIT, or nullptr: killed from outside
  int status;
  const char* line;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class LauncherExitTest : public ::testing::TestWithParam<ExitCase> {};

// Given a worker that ends by itself, the launcher logs its end, waits 10 seconds and ends with
// the worker's status (255 when a signal ended it).
TEST_P(LauncherExitTest, EndsWithTheWorkersStatusAfterTheDelay) {
  const ExitCase& c = GetParam();
  Installation inst(c.exit ? "exit_with.js" : "report.js");
  Launcher run(inst, inst.Env({"KELDO_TEST_EXIT=" + std::string(c.exit ? c.exit : ""),
                               "KELDO_TEST_LINES=500"}));
  if (!c.exit) {
    const pid_t worker = PidAfter(run.WaitForLine("worker "));
    ASSERT_NE(run.WaitForLine("report done"), "");
    ASSERT_GT(worker, 0);
    kill(worker, SIGKILL);
  }
  EXPECT_EQ(run.WaitExit(), c.status);
  std::vector<std::string> lines = run.Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{c.exit ? "last line" : "report done", c.line,
                                      "Child process exited",
                                      "Waiting 10 seconds before exiting"}));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, LauncherExitTest,
    ::testing::Values(
        ExitCase{"zero", "0", 0, "Process exited without an error and with exit code 0"},
        ExitCase{"three", "3", 3, "Process exited with status 3"},
        ExitCase{"killed", nullptr, 255, "Process exited with status -1"}),
    [](const ::testing::TestParamInfo<ExitCase>& param) { return param.param.name; });

struct SignalCase {
  int sig;
  const char* name;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class LauncherSignalTest : public ::testing::TestWithParam<SignalCase> {};

// Given a running worker, a termination signal to the launcher logs it, kills the worker and
// ends with status 0.
TEST_P(LauncherSignalTest, EndsInOrderWithStatusZero) {
  Installation inst("report.js");
  Launcher run(inst, inst.Env());
  const pid_t worker = PidAfter(run.WaitForLine("worker "));
  ASSERT_NE(run.WaitForLine("report done"), "");
  run.Signal(GetParam().sig);
  EXPECT_EQ(run.WaitExit(), 0);
  ExpectEndedBySignal(run.Lines(), GetParam().name);
  EXPECT_TRUE(WaitUntil([&] { return Gone(worker); }));
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherSignalTest,
                         ::testing::Values(SignalCase{SIGINT, "interrupt"},
                                           SignalCase{SIGTERM, "terminated"},
                                           SignalCase{SIGQUIT, "quit"},
                                           SignalCase{SIGHUP, "hangup"}),
                         [](const ::testing::TestParamInfo<SignalCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(LauncherTest, LongLinesArriveWhole) {
  Installation inst("long_lines.js");
  Launcher run(inst, inst.Env());
  ASSERT_NE(run.WaitForLine("done"), "");
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(), 0);
  std::vector<std::string> lines = run.Lines();
  const int x = Find(lines, "xxx");
  ASSERT_GE(x, 0);
  EXPECT_EQ(lines[x], std::string(65535, 'x'));
  std::string ys;
  int i = x + 1;
  for (; i < static_cast<int>(lines.size()) && lines[i].starts_with("y"); ++i) {
    EXPECT_LE(lines[i].size(), 65535u);
    ys += lines[i];
  }
  EXPECT_EQ(ys, std::string(1 << 20, 'y'));  // nothing lost, the "\r" dropped
  ASSERT_LT(i, static_cast<int>(lines.size()));
  EXPECT_EQ(lines[i], "done");
}

// Inside Flatpak the worker leads its own group and learns the sandbox facts; a worker that
// ignores SIGTERM is killed with everything in its group one second later.
TEST(LauncherTest, FlatpakStopsTheWholeGroup) {
  Installation inst("stubborn.js");
  const std::string xdg = inst.root + "/xdg";
  Launcher run(inst, inst.Env({"KELDO_FLATPAK=1", "XDG_DATA_HOME=" + xdg,
                               "KELDO_TEST_IGNORE_TERM=1"}));
  const std::string pids = run.WaitForLine("pids ");
  ASSERT_NE(pids, "");
  const pid_t worker = PidAfter(pids, 1), child = PidAfter(pids, 2);
  EXPECT_EQ(getpgid(worker), worker);
  EXPECT_EQ(getpgid(child), worker);
  std::vector<std::string> lines = run.Lines();
  for (const std::string& want : std::vector<std::string>{
           "RootDataPath:" + xdg + "/keldo/node", "env:KELDO_FLATPAK=true",
        "env:rootDataPath=" + xdg + "/keldo/node", "env:enableAutoUpdater=false",
        "env:executedByTray=true"}) {
    EXPECT_GE(Find(lines, want), 0) << want;
  }

  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(), 0);
  EXPECT_TRUE(fs::exists(inst.root + "/got-term"));
  EXPECT_TRUE(WaitUntil([&] { return Gone(worker) && Gone(child); }));
  ExpectEndedBySignal(run.Lines(), "terminated");
}

// Inside Flatpak a worker that ends on SIGTERM within the grace second ends the process first,
// with its own status (255: a signal ended it), and at once since the exit was requested.
TEST(LauncherTest, FlatpakWorkerEndingOnTermDecidesTheStatus) {
  Installation inst("stubborn.js");
  Launcher run(inst, inst.Env({"KELDO_FLATPAK=1", "XDG_DATA_HOME=" + inst.root + "/xdg"}));
  const std::string pids = run.WaitForLine("pids ");
  ASSERT_NE(pids, "");
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(), 255);
  std::vector<std::string> lines = run.Lines();
  const int received = Find(lines, "Received signal: terminated");
  ASSERT_GE(received, 0);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + received + 1, lines.end()),
            (std::vector<std::string>{"Process exited with status -1", "Child process exited"}));
  EXPECT_TRUE(WaitUntil([&] { return Gone(PidAfter(pids, 1)) && Gone(PidAfter(pids, 2)); }));
}

struct KillCase {
  int sig;
  const char* name;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class LauncherKilledTest : public ::testing::TestWithParam<KillCase> {};

// Given a running worker, a signal the launcher cannot or does not handle ends the launcher
// without its exit path; the worker must end with it all the same.
TEST_P(LauncherKilledTest, WorkerEndsWithTheLauncher) {
  Installation inst("report.js");
  Launcher run(inst, inst.Env());
  const pid_t worker = PidAfter(run.WaitForLine("worker "));
  ASSERT_NE(run.WaitForLine("report done"), "");
  ASSERT_GT(worker, 0);
  run.Signal(GetParam().sig);
  EXPECT_EQ(run.WaitExit(), -1) << "ended by the signal";
  EXPECT_TRUE(WaitUntil([&] { return Gone(worker); })) << "worker " << worker << " outlived us";
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherKilledTest,
                         ::testing::Values(KillCase{SIGKILL, "kill"}, KillCase{SIGUSR1, "usr1"}),
                         [](const ::testing::TestParamInfo<KillCase>& param) {
                           return std::string(param.param.name);
                         });

// Given a process limit reached at each point where the launcher starts a thread or the worker
// (prlimit --nproc), the launcher logs one line saying what could not be started and ends with
// status 1: no abort, and no worker left running. The limit is raised one by one until the
// launcher has started everything (its last thread, the wait for the worker, runs), so every
// start point is met once, whatever the count the runtime library needs before main(). The
// probe stands in for the runtime: it starts no threads of its own.
TEST(LauncherTest, ProcessLimitEndsTheLauncherThroughItsExitPath) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const ProcessLimit limited(KELDO_TEST_LIMITED_EXEC);
  std::set<std::string> failures;  // the "Error starting ..." lines, the reason cut off
  bool started_completely = false;
  for (int limit = 1; limit <= 40 && !started_completely; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    Installation inst("report.js", Installation::Layout::kProduction, "Keldo_Node",
                      KELDO_TEST_PROBE);
    ProgramOptions options = limited.Under(limit, inst, inst.Run(inst.Env()));
    options.line_deadline = options.exit_deadline = std::chrono::seconds(30);
    RunningProgram run(options);
    ASSERT_TRUE(WaitUntil([&] {
      started_completely = ThreadCount(run.pid(), "wait") > 0;
      return started_completely || Gone(run.pid());
    }));
    if (started_completely) break;  // the launcher is killed, and its worker with it

    const int status = run.WaitExit();
    if (status == kNoProcessLimit) {
      GTEST_SKIP() << "no way to give the launcher a process limit of its own";
    }
    const std::string what = ExpectEndedAtAStartPoint(run, status);
    // The runtime's path differs from one installation to the next.
    failures.insert(what == "Error starting Cmd: " + inst.exe_dir + "/runtime/Keldo_Node_Runtime"
                        ? "Error starting Cmd: <runtime>"
                        : what);
    EXPECT_TRUE(WaitUntil([] { return LiveChildren().empty(); })) << "a worker outlived us";
  }
  EXPECT_TRUE(started_completely);
  EXPECT_TRUE(WaitUntil([] { return LiveChildren().empty(); })) << "a worker outlived us";
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_EQ(failures, (std::set<std::string>{
                          "Error starting termination handler: signal handler thread",
                          "Error starting supervisor: supervisor thread",
                          "Error starting Cmd: output reader thread",
                          "Error starting Cmd: <runtime>",
                          "Error starting Cmd: config watch thread",
                          "Error starting Cmd: wait thread",
                      }));
}

// The launcher blocks the termination signals, ignores SIGPIPE and inherited a stray descriptor;
// the worker must see none of that.
TEST(LauncherTest, WorkerStartsWithDefaultSignalsAndNoStrayDescriptors) {
  Installation inst("report.js", Installation::Layout::kProduction, "Keldo_Node",
                    KELDO_TEST_PROBE);
  Launcher run(inst, inst.Env(), /*pass_extra_fd=*/true);
  ASSERT_NE(run.WaitForLine("probe done"), "");
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(), 0);
  std::vector<std::string> lines = run.Lines();
  EXPECT_GE(Find(lines, "SigBlk:\t0000000000000000"), 0);
  // glibc's spawn may leave its two reserved signals (32, 33) ignored; nothing else may be.
  const std::string ign = lines[Find(lines, "SigIgn:")];
  EXPECT_EQ(std::stoull(ign.substr(8), nullptr, 16) & ~0x180000000ull, 0u) << ign;
  EXPECT_GE(Find(lines, "fds 0 1 2"), 0);
  EXPECT_EQ(lines[Find(lines, "fds")], "fds 0 1 2");
  EXPECT_GE(Find(lines, "stdin /dev/null"), 0);
  EXPECT_GE(Find(lines, "args --max-old-space-size=16384 " + inst.entry), 0);
}

// Issue 14, item 4. Given an output nobody reads (a paused pager, a stuck collector) that the
// worker has filled, so that the launcher's reader is stuck writing to it, SIGTERM still stops
// the worker and ends the launcher with status 0; what reached the output before the stall is
// the worker's lines, whole and in order (the last one possibly cut by the stall itself).
TEST(LauncherTest, SigtermEndsTheProgramWhenNobodyReadsItsOutput) {
  Installation inst("flood.js");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const int capacity = fcntl(out[0], F_GETPIPE_SZ);
  Environment env = inst.Env();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = inst.exe;
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, inst.root.c_str());
  pid_t launcher = -1;
  const int spawned = posix_spawn(&launcher, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ASSERT_EQ(spawned, 0);
  pid_t worker = 0;
  struct Cleanup {
    pid_t& launcher;
    pid_t& worker;
    int fd;
    ~Cleanup() {
      if (launcher > 0) {
        kill(launcher, SIGKILL);
        waitpid(launcher, nullptr, 0);
      }
      if (worker > 0 && !Gone(worker)) kill(worker, SIGKILL);
      close(fd);
    }
  } cleanup{launcher, worker, out[0]};

  ASSERT_TRUE(WaitUntil([&] {
    worker = PidAfter("pid " + ReadFile(inst.root + "/worker-pid"));
    return worker > 0;
  }));
  // The output fills up; the worker writes for ever, so the reader ends up stuck in its write.
  ASSERT_TRUE(WaitUntil([&] {
    int queued = 0;
    return ioctl(out[0], FIONREAD, &queued) == 0 && queued >= capacity - 4096;
  }));

  ASSERT_EQ(kill(launcher, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(launcher, &status, WNOHANG) == launcher; },
                        std::chrono::seconds(15)))
      << "the launcher did not end";
  launcher = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(WaitUntil([&] { return Gone(worker); }));

  std::string written;
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) written.append(buf, static_cast<std::size_t>(n));
  const std::string pad(80, 'x');
  std::size_t next = 0, start = 0, nl;
  while ((nl = written.find('\n', start)) != std::string::npos) {
    const std::string line = written.substr(start, nl - start);
    start = nl + 1;
    if (line.starts_with("flood ")) {
      ASSERT_EQ(line, "flood " + std::to_string(next) + " " + pad);
      ++next;
    } else {
      // The launcher's own lines, none of them cut into a worker line.
      ASSERT_EQ(line.find("flood"), std::string::npos) << line;
    }
  }
  EXPECT_GT(next, 100u);
  const std::string rest = written.substr(start);
  EXPECT_TRUE(("flood " + std::to_string(next) + " " + pad + "\n").starts_with(rest)) << rest;
}

// Issue 28. A parent that ignores SIGCHLD (and blocks every signal) passes that on through exec;
// the kernel would then reap the worker before the launcher waits for it, and a worker's failure
// would end the launcher with status 0. The launcher undoes both at start and ends with the
// worker's status.
TEST(LauncherTest, InheritedSignalSettingsDoNotHideTheWorkersStatus) {
  Installation inst("exit_with.js");
  ProgramOptions options = inst.Run(inst.Env({"KELDO_TEST_EXIT=7"}));
  options.args = {options.exe};
  options.exe = KELDO_TEST_CARELESS_PARENT;
  options.exit_deadline = std::chrono::seconds(40);
  RunningProgram run(options);
  ASSERT_NE(run.WaitForLine("Waiting 10 seconds before exiting"), "");
  // The launcher's own settings once it runs (the parent exec'd it, so the pid is the same).
  std::ifstream status("/proc/" + std::to_string(run.pid()) + "/status");
  std::string line;
  unsigned long long ignored = ~0ull, blocked = ~0ull;
  while (std::getline(status, line)) {
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
  }
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(ignored & bit(SIGCHLD), 0u);
  // The main thread blocks the termination signals for the threads it starts, nothing else.
  EXPECT_EQ(blocked & ~(bit(SIGINT) | bit(SIGTERM) | bit(SIGQUIT) | bit(SIGHUP)), 0u);

  EXPECT_EQ(run.WaitExit(), 7);
  const std::vector<std::string> lines = run.Lines();
  EXPECT_GE(Find(lines, "Process exited with status 7"), 0);
  EXPECT_EQ(Find(lines, "Error waiting"), -1);
}

// The processes whose parent is `parent` (state 'Z' only when `zombies`), read from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent, bool zombies) {
  std::vector<pid_t> children;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent || (zombies && state != 'Z')) continue;
    children.push_back(std::stoi(name));
  }
  return children;
}

struct Pid1Case {
  const char* name;
  bool worker_ends;  // the worker ends with status 7; else SIGTERM stops the launcher
  int status;
};

void PrintTo(const Pid1Case& c, std::ostream* os) { *os << c.name; }

class LauncherPid1Test : public ::testing::TestWithParam<Pid1Case> {};

// Issue 28. As the first process of a PID namespace (a container without --init), the launcher
// is handed every orphan of the module's jobs: none stays a zombie, and the launcher still ends
// with the worker's status, or with 0 on SIGTERM (docker stop).
TEST_P(LauncherPid1Test, ReapsOrphansAndEndsWithTheProgramsStatus) {
  const Pid1Case& c = GetParam();
  Installation inst("daemonizer.js");
  ProgramOptions options = inst.Run(c.worker_ends
                                        ? inst.Env({"KELDO_TEST_JOBS=30", "KELDO_TEST_EXIT=7"})
                                        : inst.Env({"KELDO_TEST_JOBS=30"}));
  options.args = {"--pid", "--fork", options.exe};
  options.exe = "/usr/bin/unshare";
  options.exit_deadline = std::chrono::seconds(40);
  RunningProgram run(options);
  pid_t init = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<pid_t> children = ChildrenOf(run.pid(), false);
    if (children.size() == 1) init = children[0];
    return init > 0 || Gone(run.pid());
  }));
  ASSERT_GT(init, 0) << "no PID namespace here: " << testing::PrintToString(run.Lines());
  ASSERT_NE(run.WaitForLine("jobs done"), "");
  // Checked while the namespace lives: its end (the launcher's own, 10 seconds after the worker's)
  // would take any zombies with it.
  const bool settled = WaitUntil([&] { return Gone(init) || ChildrenOf(init, true).empty(); });
  EXPECT_TRUE(settled && !Gone(init))
      << ChildrenOf(init, true).size() << " zombies left with the namespace's first process";

  if (!c.worker_ends) {
    ASSERT_EQ(kill(init, SIGTERM), 0);
  }
  EXPECT_EQ(run.WaitExit(), c.status);
  const std::vector<std::string> lines = run.Lines();
  if (c.worker_ends) {
    EXPECT_GE(Find(lines, "Process exited with status 7"), 0);
  } else {
    ExpectEndedBySignal(lines, "terminated");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LauncherPid1Test,
    ::testing::Values(Pid1Case{"worker_status", true, 7}, Pid1Case{"sigterm", false, 0}),
    [](const ::testing::TestParamInfo<Pid1Case>& param) { return param.param.name; });

}  // namespace
