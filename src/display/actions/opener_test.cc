#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "display/actions/actions.h"
#include "testing/test_util.h"

namespace display {
namespace {

namespace fs = std::filesystem;

// Given a recording stand-in for xdg-open first on PATH, the opener passes the target as one
// argument (no shell ever sees it), waits for the opener on a task of its own, and gives it default
// signal dispositions and an empty mask although this process ignores SIGPIPE and blocks SIGTERM.
TEST(OpenWithDesktopTest, OneArgumentNoShellDefaultSignalsAndWaited) {
  const testkit::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const fs::path bin = temp.path();
  const fs::path record = bin / "record";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\n"
              "{ echo \"argc=$#\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
              // Builtins only: a shell blocks its signals for a moment while it forks.
              "  while IFS= read -r l; do case \"$l\" in Sig[BI]*) echo \"$l\";; esac; done"
              " < /proc/$$/status; } > '" +
                  record.string() +
                  ".tmp'\n"
                  "mv '" +
                  record.string() + ".tmp' '" + record.string() + "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  const std::string target = "http://localhost:8267/?a=1&b=$(touch " + (bin / "pwned").string() +
                             ") ; echo 'x' \"y\" `id` %s";
  std::thread opener([&] {
    signal(SIGPIPE, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    OpenWithDesktop(target);
  });
  opener.join();
  WaitForOpenersForTesting();
  signal(SIGPIPE, SIG_DFL);

  ASSERT_TRUE(fs::exists(record)) << "the opener's task ended before the opener did";
  std::ifstream in(record);
  std::string argc, arg, blocked, ignored;
  std::getline(in, argc);
  std::getline(in, arg);
  in >> blocked >> blocked >> ignored >> ignored;
  EXPECT_EQ(argc, "argc=1");
  EXPECT_EQ(arg, "arg=" + target);
  // Signals 1 to 31; glibc's spawn itself leaves its two internal real-time signals ignored.
  const unsigned long kStandardSignals = 0x7fffffffUL;
  EXPECT_EQ(std::stoul(blocked, nullptr, 16) & kStandardSignals, 0u) << blocked;
  EXPECT_EQ(std::stoul(ignored, nullptr, 16) & kStandardSignals, 0u) << ignored;
  EXPECT_FALSE(fs::exists(bin / "pwned"));

  // Without any opener on PATH the call returns, and the failure is one log line.
  setenv("PATH", bin.c_str(), 1);
  fs::remove(bin / "xdg-open");
  OpenWithDesktop("/tmp");
  EXPECT_TRUE(testkit::WaitForLogLine("Error opening /tmp: xdg-open: No such file or directory"));
  WaitForOpenersForTesting();
  setenv("PATH", old_path.c_str(), 1);
}

// Given an opener that stays (as xdg-open does when it runs the browser itself), every call
// returns while it runs, any number of them; once it ends, its end is collected and a failure is
// one log line.
TEST(OpenWithDesktopTest, AnOpenerThatStaysBlocksNobody) {
  const testkit::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const fs::path bin = temp.path();
  {
    std::ofstream script(bin / "xdg-open");
    // Each run leaves its pid, then stays; `exec` so the pid is the one the task waits for.
    script << "#!/bin/sh\necho $$ > '" << bin.string() << "/pid.'\"$1\"\nexec sleep 60\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  constexpr int kOpeners = 5;
  for (int i = 0; i < kOpeners; ++i) OpenWithDesktop(std::to_string(i));
  // Every call has returned while the first opener is still there.
  std::vector<pid_t> pids;
  for (int i = 0; i < kOpeners; ++i) {
    const fs::path pid_file = bin / ("pid." + std::to_string(i));
    std::string pid;
    ASSERT_TRUE(testkit::WaitUntil([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(std::getline(in, pid)) && !pid.empty();
    })) << pid_file;
    pids.push_back(std::stoi(pid));
  }
  setenv("PATH", old_path.c_str(), 1);
  for (pid_t pid : pids) EXPECT_EQ(::kill(pid, 0), 0) << "opener " << pid << " already gone";
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  WaitForOpenersForTesting();
  for (int i = 0; i < kOpeners; ++i) {
    EXPECT_TRUE(testkit::WaitForLogLine("Error opening " + std::to_string(i) +
                                        ": xdg-open was ended by signal 15"));
  }
}

}  // namespace
}  // namespace display
