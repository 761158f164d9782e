#include "utils/supervision/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "utils/supervision/output_reader.h"
#include "utils/runtime/settings.h"
#include "testing/node_settings.h"
#include "testing/test_util.h"

namespace utils {
namespace {

using testkit::FindLine;
using testkit::LogLinesNow;
using testkit::TempDir;
using testkit::WaitForLogLine;

constexpr SupervisorTimings kShort{std::chrono::milliseconds(50), std::chrono::milliseconds(10),
                                   std::chrono::milliseconds(50), std::chrono::milliseconds(20)};

// A production installation under a temporary folder whose worker is a JavaScript fixture run by
// the real runtime.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devnull_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    SetLogOutputFdForTesting(devnull_);
    setenv("KELDO_TEST_DIR", dir_.path().c_str(), 1);
    unsetenv("KELDO_TEST_EXIT");
    unsetenv("KELDO_TEST_LINES");
  }
  void TearDown() override {
    SetLogOutputFdForTesting(STDOUT_FILENO);
    close(devnull_);
  }

  // Installs `fixture` as the entry file and points the settings at it.
  void Install(const std::string& fixture, bool production = true) {
    const std::string apps = dir_.path() + "/apps";
    const std::string entry = production ? apps + "/Keldo_Node/srcug/main.js"
                                         : apps + "/node/srcjs/main.js";
    std::filesystem::create_directories(std::filesystem::path(entry).parent_path());
    std::filesystem::copy_file(std::string(KELDO_TEST_FIXTURES) + "/" + fixture, entry);
    RuntimeSettings s = testkit::NodeSettingsIn(dir_.path());
    s.LaunchBinaryName = "Keldo_Node";
    s.ExeDir = apps + "/Keldo_Node";
    s.AppsDir = apps;
    s.RootDataPath = apps;
    s.NodeExePath = KELDO_TEST_NODE;
    s.MainJsPath = entry;
    s.IsProd = production;
    SetSettings(s);
  }

  // Log lines since `from`.
  std::vector<std::string> LinesSince(std::size_t from) {
    std::vector<std::string> all = LogLinesNow();
    return {all.begin() + std::min(from, all.size()), all.end()};
  }

  TempDir dir_;
  int devnull_ = -1;
};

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
  ASSERT_TRUE(testkit::WaitUntil([&] {
    std::vector<std::string> now = LinesSince(start);
    int i = FindLine(now, "worker ");
    return i >= 0 && FindLine(now, "worker ", i + 1) >= 0;
  }));
  lines = LinesSince(start);
  const int restarting = FindLine(lines, "Restarting process...");
  ASSERT_GE(restarting, 0);
  EXPECT_LT(FindLine(lines, "Restart requested"), restarting);
  EXPECT_EQ(lines[restarting + 1], "Waiting 2 seconds before restart...");
  const int now_line = FindLine(lines, "Restarting now...");
  EXPECT_GT(now_line, restarting + 1);
  EXPECT_GT(FindLine(lines, "Polling cancelled"), 0);
  EXPECT_GT(FindLine(lines, "Polling for config file to exist: ", now_line), now_line);
  const pid_t second = PidFrom(lines[FindLine(lines, "worker ", now_line)]);
  EXPECT_NE(first, second);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first))) << "old worker reaped";
  EXPECT_FALSE(IsModuleProcessing);
  EXPECT_FALSE(IsConnectedToServer);
  EXPECT_TRUE(sup.IsWorkerRunning());

  sup.Kill();
  runner.join();
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(sup.IsWorkerRunning());
  lines = LinesSince(start);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Process exited with status -1", "Child process exited",
                                      "Waiting 10 seconds before exiting"}));
}

// Given no config file and a second restart asked while the first one pauses (Save & Restart
// twice), the second request waits for the next worker and is taken then; that worker's watch is
// cancelled with it, so the third worker starts without waiting for the watch to give up.
TEST_F(SupervisorTest, RestartAskedDuringThePauseCancelsTheNextWatch) {
  Install("status_then_wait.js");
  const std::size_t start = LogLinesNow().size();
  SupervisorTimings timings = kShort;
  // A pause the second request surely falls into, and the real look interval: a watch left
  // running would hold the third start for its 30 looks.
  timings.restart_pause = std::chrono::seconds(1);
  timings.watch_interval = std::chrono::seconds(1);
  Supervisor sup(timings);
  std::thread runner([&] { (void)sup.Run(); });
  // One watch begins at every start; the second worker is replaced before it says anything.
  auto starts = [&] {
    std::vector<std::string> lines = LinesSince(start);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Polling for config file to exist: ");
    });
  };
  ASSERT_TRUE(WaitForLogLine("reported", start));

  sup.Restart();  // taken at once: the first worker runs
  sup.Restart();  // asked during the pause: taken once the second worker has started
  const bool third_started = testkit::WaitUntil([&] { return starts() == 3; });
  // A third worker that starts late must still be there to be stopped, or Run would not end.
  (void)testkit::WaitUntil([&] { return starts() == 3; }, std::chrono::seconds(40));
  sup.Kill();
  runner.join();
  std::vector<std::string> lines = LinesSince(start);
  ASSERT_TRUE(third_started) << ::testing::PrintToString(lines);

  const int second_request =
      FindLine(lines, "Restart requested", FindLine(lines, "Restart requested") + 1);
  const int first_now = FindLine(lines, "Restarting now...");
  ASSERT_GE(second_request, 0);
  ASSERT_GT(first_now, second_request) << "the second request came before the pause ended";
  const int second_watch = FindLine(lines, "Polling for config file to exist: ", first_now);
  const int second_restart = FindLine(lines, "Restarting process...", first_now);
  const int second_now = FindLine(lines, "Restarting now...", second_restart);
  const int third_watch = FindLine(lines, "Polling for config file to exist: ", second_now);
  ASSERT_GT(second_watch, first_now);
  ASSERT_GT(second_restart, first_now);
  ASSERT_GT(third_watch, second_now);
  // The second worker's watch was cancelled by the restart that replaced it, before the third
  // start; no watch ran to its end.
  const int cancelled = FindLine(lines, "Polling cancelled", second_watch);
  EXPECT_GT(cancelled, second_watch);
  EXPECT_LT(cancelled, third_watch);
  EXPECT_EQ(FindLine(lines, "Config file not found"), -1);
}

// Given a worker that writes a burst of lines and ends, every line comes before the exit lines
// and the exit code follows how it ended.
TEST_F(SupervisorTest, ExitCodesFollowTheWorkersEnd) {
  Install("exit_with.js");
  setenv("KELDO_TEST_LINES", "1000", 1);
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
    ASSERT_EQ(static_cast<int>(lines.size()), exited + 3);
    EXPECT_EQ(lines[exited + 1], "Child process exited");
    EXPECT_EQ(lines[exited + 2], "Waiting 10 seconds before exiting");
  }
}

TEST_F(SupervisorTest, MissingRuntimeIsAStartFailure) {
  Install("exit_with.js");
  RuntimeSettings s = Settings();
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
  EXPECT_TRUE(lines[worker].ends_with(" cwd " + module_folder)) << lines[worker];
}

}  // namespace
}  // namespace utils
