/*
 * Runs the supervisor against a temporary installation whose worker is a JavaScript fixture run by
 * the real runtime, then checks the log lines written since a recorded index for order and
 * content. The fixtures are steered through the environment variables KELDO_TEST_DIR,
 * KELDO_TEST_EXIT and KELDO_TEST_LINES, which the worker inherits. Each test builds a Supervisor
 * with short timings and calls Run, either directly, where it returns the exit code, or on a
 * thread while the test restarts or kills the worker.
 */
#include "utils/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "utils/settings.h"
#include "testing/test_util.h"

namespace utils {
namespace {

using testing::FindLine;
using testing::LogLinesNow;
using testing::TempDir;
using testing::WaitForLogLine;

// Fields in declaration order: restart pause 50 ms, exit delay 10 ms, Flatpak grace 50 ms, watch
// interval 20 ms. The log texts checked below still name 2 and 10 seconds, so those texts do not
// follow these values.
constexpr SupervisorTimings kShort{std::chrono::milliseconds(50), std::chrono::milliseconds(10),
                                   std::chrono::milliseconds(50), std::chrono::milliseconds(20)};

// A production installation under a temporary folder whose worker is a JavaScript fixture run by
// the real runtime.
class SupervisorTest : public ::testing::Test {
 protected:
  // Log output goes to /dev/null so tests print nothing while LogLinesNow still collects the
  // lines.
  void SetUp() override {
    devnull_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    SetLogOutputFdForTesting(devnull_);
    setenv("KELDO_TEST_DIR", dir_.path().c_str(), 1);
    // Cleared so that a value set by an earlier test does not reach this test's worker.
    unsetenv("KELDO_TEST_EXIT");
    unsetenv("KELDO_TEST_LINES");
  }
  void TearDown() override {
    // Restored before the close so the log never writes to a closed descriptor.
    SetLogOutputFdForTesting(STDOUT_FILENO);
    close(devnull_);
  }

  // Installs `fixture` as the entry file and points the settings at it.
  void Install(const std::string& fixture, bool production = true) {
    const std::string apps = dir_.path() + "/apps";
    // The development layout puts the entry under apps/node, which the development test expects as
    // the worker's working directory.
    const std::string entry = production ? apps + "/Keldo_Node/srcug/main.js"
                                         : apps + "/node/srcjs/main.js";
    std::filesystem::create_directories(std::filesystem::path(entry).parent_path());
    // copy_file with default options throws if the entry already exists, so Install is called once
    // per test.
    std::filesystem::copy_file(std::string(KELDO_TEST_FIXTURES) + "/" + fixture, entry);
    RuntimeSettings s;
    s.ModuleName = "Keldo_Node";
    s.LaunchBinaryName = "Keldo_Node";
    s.ExeDir = apps + "/Keldo_Node";
    s.AppsDir = apps;
    s.RootDataPath = apps;
    s.NodeExePath = KELDO_TEST_NODE;
    s.MainJsPath = entry;
    s.IsProd = production;
    s.ConfigsFolder = dir_.path() + "/configs";
    s.ModuleConfigPath = s.ConfigsFolder + "/Keldo_Node_Config.json";
    SetSettings(s);
  }

  // Log lines since `from`.
  std::vector<std::string> LinesSince(std::size_t from) {
    std::vector<std::string> all = LogLinesNow();
    // Clamping makes a `from` past the end give an empty result instead of an invalid iterator.
    return {all.begin() + std::min(from, all.size()), all.end()};
  }

  TempDir dir_;
  int devnull_ = -1;
};

// Reads the number after the first word, for example "worker 4242 cwd /x" gives 4242; an
// unparsable line gives 0.
pid_t PidFrom(const std::string& worker_line) {
  std::istringstream in(worker_line);
  std::string word;
  pid_t pid = 0;
  in >> word >> pid;
  return pid;
}

// Given a running worker that reported both flags, a restart kills it, waits, starts a new one
// with the flags back at false and a new config-file watch.
TEST_F(SupervisorTest, RestartReplacesTheWorkerAndResetsTheFlags) {
  Install("status_then_wait.js");
  const std::size_t start = LogLinesNow().size();
  // The real look interval: the first watch must still be looking when the restart comes, also
  // when the runtime starts slowly on a loaded machine.
  SupervisorTimings timings = kShort;
  timings.watch_interval = std::chrono::seconds(1);
  Supervisor sup(timings);
  // Starts at 99, a value Run is not expected to return, so a Run that never assigned shows up.
  int code = 99;
  std::thread runner([&] { code = sup.Run(); });

  ASSERT_TRUE(WaitForLogLine("reported", start));
  EXPECT_TRUE(IsModuleProcessing);
  EXPECT_TRUE(IsConnectedToServer);
  EXPECT_TRUE(sup.IsWorkerRunning());
  std::vector<std::string> lines = LinesSince(start);
  const pid_t first = PidFrom(lines[FindLine(lines, "worker ")]);
  EXPECT_EQ(FindLine(lines, "{"), -1) << "status lines are never logged";

  sup.Restart();  // returns once the supervisor took the request
  // Done once a second "worker " line follows the first, meaning the replacement worker started.
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::vector<std::string> now = LinesSince(start);
    int i = FindLine(now, "worker ");
    return i >= 0 && FindLine(now, "worker ", i + 1) >= 0;
  }));
  lines = LinesSince(start);
  const int restarting = FindLine(lines, "Restarting process...");
  ASSERT_GE(restarting, 0);
  // The request must be logged before the supervisor reports it is restarting.
  EXPECT_LT(FindLine(lines, "Restart requested"), restarting);
  EXPECT_EQ(lines[restarting + 1], "Waiting 2 seconds before restart...");
  const int now_line = FindLine(lines, "Restarting now...");
  EXPECT_GT(now_line, restarting + 1);
  EXPECT_GT(FindLine(lines, "Polling cancelled"), 0);
  // The new watch starts only after "Restarting now...", so it belongs to the second worker.
  EXPECT_GT(FindLine(lines, "Polling for config file to exist: ", now_line), now_line);
  const pid_t second = PidFrom(lines[FindLine(lines, "worker ", now_line)]);
  EXPECT_NE(first, second);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first))) << "old worker reaped";
  EXPECT_FALSE(IsModuleProcessing);
  EXPECT_FALSE(IsConnectedToServer);
  EXPECT_TRUE(sup.IsWorkerRunning());

  sup.Kill();
  runner.join();
  // Kill ends the worker by signal, which Run reports as -1, as in the "kill" case below.
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(sup.IsWorkerRunning());
  lines = LinesSince(start);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Process exited with status -1", "Child process exited",
                                      "Waiting 10 seconds before exiting"}));
}

// Given a worker that writes a burst of lines and ends, every line comes before the exit lines
// and the exit code follows how it ended.
TEST_F(SupervisorTest, ExitCodesFollowTheWorkersEnd) {
  Install("exit_with.js");
  setenv("KELDO_TEST_LINES", "1000", 1);
  // `exit` is passed to the fixture; "kill" makes the worker end by a signal, which maps to -1.
  struct Case {
    const char* exit;
    int code;
    const char* line;
  } cases[] = {
      {"0", 0, "Process exited without an error and with exit code 0"},
      {"3", 3, "Process exited with status 3"},
      {"kill", -1, "Process exited with status -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit);
    setenv("KELDO_TEST_EXIT", c.exit, 1);
    const std::size_t start = LogLinesNow().size();
    Supervisor sup(kShort);
    EXPECT_EQ(sup.Run(), c.code);
    std::vector<std::string> lines = LinesSince(start);
    const int last = FindLine(lines, "last line");
    ASSERT_GE(last, 0);
    EXPECT_EQ(FindLine(lines, "line 999"), last - 1);
    const int exited = FindLine(lines, "Process exited");
    ASSERT_GT(exited, last);
    EXPECT_EQ(lines[exited], c.line);
    // Exactly three lines from the exit line on: nothing is logged after the exit delay message.
    ASSERT_EQ(static_cast<int>(lines.size()), exited + 3);
    EXPECT_EQ(lines[exited + 1], "Child process exited");
    EXPECT_EQ(lines[exited + 2], "Waiting 10 seconds before exiting");
  }
}

TEST_F(SupervisorTest, MissingRuntimeIsAStartFailure) {
  Install("exit_with.js");
  RuntimeSettings s = Settings();
  // A path that does not exist, so the spawn fails and Run returns 1.
  s.NodeExePath = dir_.path() + "/apps/Keldo_Node/runtime/Keldo_Node_Runtime";
  SetSettings(s);
  const std::size_t start = LogLinesNow().size();
  Supervisor sup(kShort);
  EXPECT_EQ(sup.Run(), 1);
  std::vector<std::string> lines = LinesSince(start);
  EXPECT_EQ(lines.back(),
            "Error starting Cmd: " + s.NodeExePath + ": No such file or directory");
  EXPECT_FALSE(sup.IsWorkerRunning());
  // The last-run record comes first, whatever follows.
  EXPECT_TRUE(std::filesystem::exists(s.ConfigsFolder + "/Last_Run_Keldo_Node.txt"));
}

TEST_F(SupervisorTest, DevelopmentLayoutRunsTheWorkerInTheModuleFolder) {
  Install("exit_with.js", /*production=*/false);
  const std::string module_folder = dir_.path() + "/apps/node";
  const std::size_t start = LogLinesNow().size();
  Supervisor sup(kShort);
  EXPECT_EQ(sup.Run(), 0);
  std::vector<std::string> lines = LinesSince(start);
  EXPECT_GE(FindLine(lines, "Setting working directory to: " + module_folder), 0);
  const int worker = FindLine(lines, "worker ");
  ASSERT_GE(worker, 0);
  // The worker's line ends with its working directory, so this checks where it actually ran.
  EXPECT_TRUE(lines[worker].ends_with(" cwd " + module_folder)) << lines[worker];
}

}  // namespace
}  // namespace utils
