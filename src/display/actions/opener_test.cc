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

#include "display/actions/actions.h"
#include "testing/test_util.h"

namespace display {
namespace {

namespace fs = std::filesystem;

// Given a recording stand-in for xdg-open first on PATH, the opener passes the target as one
// argument (no shell ever sees it), waits for the opener to finish, and gives it default signal
// dispositions and an empty mask although this process ignores SIGPIPE and blocks SIGTERM.
TEST(OpenWithDesktopTest, OneArgumentNoShellDefaultSignalsAndWaited) {
  const testkit::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const fs::path bin = temp.path();
  const fs::path record = bin / "record";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\n"
              "sleep 0.2\n"  // the caller must wait for us, not find an unfinished record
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
  signal(SIGPIPE, SIG_DFL);

  ASSERT_TRUE(fs::exists(record)) << "OpenWithDesktop returned before the opener finished";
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

  // Without any opener on PATH the call simply returns.
  setenv("PATH", bin.c_str(), 1);
  fs::remove(bin / "xdg-open");
  OpenWithDesktop("/tmp");
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace display
