#include "utils/supervision/worker_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "utils/supervision/spawn.h"
#include "utils/supervision/terminate.h"
#include "testing/test_util.h"

namespace utils {
namespace {

using testkit::TempDir;
using testkit::WaitUntil;

// Runs `args` to its end with its output captured.
struct Ran {
  std::string out;
  WorkerEnd end;
};
Ran RunToEnd(const WorkerCommand& cmd) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Result<std::shared_ptr<WorkerProcess>> p = WorkerProcess::Start(cmd, fds[1]);
  close(fds[1]);
  Ran ran;
  if (!p) {
    ADD_FAILURE() << p.error().message;
    close(fds[0]);
    return ran;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) ran.out.append(buf, n);
  close(fds[0]);
  ran.end = (*p)->Wait();
  return ran;
}

// Gone or a zombie: a container's first process may not reap orphans.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  if (!(stat >> pid_field >> comm >> state)) return true;
  return state == "Z";
}

WorkerCommand Sh(const std::string& script) {
  return {"/bin/sh", {"sh", "-c", script}, {"PATH=/usr/bin:/bin"}, "", false};
}

constexpr std::uint64_t kGlibcReservedSignals = (1ull << (32 - 1)) | (1ull << (33 - 1));

// A signal mask line of /proc/<pid>/status ("SigBlk:\t<hex>"); all ones when missing.
std::uint64_t StatusMask(const std::string& status, const std::string& field) {
  const std::size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

// Given a parent that blocks and ignores signals and holds a descriptor without close-on-exec,
// the worker still starts with an empty mask, default dispositions and only fds 0-2.
TEST(WorkerProcessTest, StartsCleanWhateverTheParentBlocksIgnoresOrLeaks) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore = {}, old_pipe, old_hup;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &ignore, &old_hup);
  const int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose

  // cat reports its own status; ls lists its fds plus the one it opened to read the folder.
  Ran status = RunToEnd({"/bin/cat", {"cat", "/proc/self/status"}, {}, "", false});
  Ran fds = RunToEnd(Sh("ls /proc/self/fd"));

  close(leaked);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_EQ(StatusMask(status.out, "SigBlk"), 0u) << status.out;
  // glibc's spawn leaves its two reserved signals (32, 33) ignored in the child when this process
  // handles them; user code cannot change those, and a glibc program re-arms them on use.
  EXPECT_EQ(StatusMask(status.out, "SigIgn") & ~kGlibcReservedSignals, 0u) << status.out;
  // sh's ls: 0, 1, 2 and the directory it reads (3).
  EXPECT_EQ(fds.out, "0\n1\n2\n3\n");
}

TEST(WorkerProcessTest, CommandIsTakenAsGiven) {
  TempDir dir;
  WorkerCommand cmd = Sh("pwd; echo \"$A $B\"; env | sort; cat; echo rc=$?");
  cmd.env = {"B=first", "A=1", "B=last", "NOEQUALS"};
  cmd.working_dir = dir.path();
  Ran ran = RunToEnd(cmd);
  // Standard input is /dev/null: cat ends at once. Duplicates collapse to the last one.
  EXPECT_EQ(ran.out, dir.path() + "\n1 last\nA=1\nB=last\nPWD=" + dir.path() + "\nrc=0\n");
  EXPECT_EQ(ran.end.how, WorkerEnd::How::kExited);
  EXPECT_EQ(ran.end.status, 0);
}

TEST(WorkerProcessTest, EndsAreReported) {
  Ran exited = RunToEnd(Sh("exit 3"));
  EXPECT_EQ(exited.end.how, WorkerEnd::How::kExited);
  EXPECT_EQ(exited.end.status, 3);
  Ran killed = RunToEnd(Sh("kill -KILL $$"));
  EXPECT_EQ(killed.end.how, WorkerEnd::How::kSignaled);
  EXPECT_EQ(killed.end.status, SIGKILL);
}

TEST(WorkerProcessTest, StartFailureNamesTheProgram) {
  TempDir dir;
  const std::string missing = dir.path() + "/runtime/Keldo_Node_Runtime";
  Result<std::shared_ptr<WorkerProcess>> p =
      WorkerProcess::Start({missing, {missing}, {}, "", false}, STDOUT_FILENO);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, missing + ": No such file or directory");

  const std::string not_executable = dir.path() + "/plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  p = WorkerProcess::Start({not_executable, {not_executable}, {}, "", false}, STDOUT_FILENO);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, not_executable + ": Permission denied");
}

// Given two children started from one thread, one asking for the parent-death signal and one
// not (the worker and the desktop opener), the end of that thread kills the first and leaves the
// second: the signal follows the thread, and the opener's browser must outlive us.
TEST(SpawnTest, ParentDeathSignalFollowsTheStartingThread) {
  pid_t dies = -1, lives = -1;
  std::thread starter([&] {
    for (auto [die, pid] : {std::pair{true, &dies}, std::pair{false, &lives}}) {
      SpawnSpec spec;
      spec.program = "/bin/sleep";
      spec.args = {"sleep", "60"};
      spec.die_with_thread = die;
      Result<pid_t> started = SpawnProcess(spec);
      ASSERT_TRUE(started) << started.error().message;
      *pid = *started;
    }
  });
  starter.join();
  ASSERT_GT(dies, 0);
  ASSERT_GT(lives, 0);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(dies, &status, WNOHANG) == dies; }));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Both children were handed to another thread at once, so the second one had its chance.
  EXPECT_EQ(waitpid(lives, &status, WNOHANG), 0) << "the child without the signal was ended";
  kill(lives, SIGKILL);
  waitpid(lives, nullptr, 0);
}

// Given a program name and a PATH, the search takes the first executable match, passes over
// missing ones, and reports a match that cannot be executed only when nothing runs.
TEST(SpawnTest, PathSearchFollowsExecvp) {
  TempDir dir;
  const std::string empty = dir.path() + "/empty", plain = dir.path() + "/plain",
                    good = dir.path() + "/good";
  for (const std::string& d : {empty, plain, good}) std::filesystem::create_directory(d);
  // No execute bit at all: even root may not run it.
  std::ofstream(plain + "/tool") << "#!/bin/sh\necho plain\n";
  std::ofstream(good + "/tool") << "#!/bin/sh\necho good\n";
  std::filesystem::permissions(good + "/tool", std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::string path;
    std::string out;    // what the child printed
    std::string error;  // or the start's error
  } cases[] = {
      {"missing, then not executable, then good", empty + ":" + plain + ":" + good, "good\n", ""},
      {"not executable only", empty + ":" + plain, "", "tool: Permission denied"},
      {"nowhere", empty, "", "tool: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    SpawnSpec spec;
    spec.program = "tool";
    spec.search_path = true;
    spec.args = {"tool"};
    spec.env = {"PATH=" + c.path};
    spec.stdout_fd = fds[1];
    Result<pid_t> pid = SpawnProcess(spec);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(fds[0]);
    if (pid) waitpid(*pid, nullptr, 0);
    EXPECT_EQ(pid ? "" : pid.error().message, c.error);
    EXPECT_EQ(out, c.out);
  }
}

// A program held open runs as it was when opened, whatever is renamed over its path since: an
// executable and a script alike (a script's interpreter reads it through the descriptor).
TEST(SpawnTest, HeldProgramRunsWhateverReplacedItsPath) {
  TempDir dir;
  const std::string held = dir.path() + "/held", other = dir.path() + "/other";
  struct Case {
    const char* name;
    std::string old_program;  // what is held
    std::string out;
  } cases[] = {
      {"script", "#!/bin/sh\necho held $1\n", "held arg\n"},
      {"executable", "", "arg\n"},  // a copy of echo
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.old_program.empty()) {
      std::filesystem::copy_file("/bin/echo", held,
                                 std::filesystem::copy_options::overwrite_existing);
    } else {
      std::ofstream(held, std::ios::trunc) << c.old_program;
    }
    std::filesystem::permissions(held, std::filesystem::perms::owner_all);
    const int program = open(held.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(program, 0);
    std::ofstream(other, std::ios::trunc) << "#!/bin/sh\necho replaced\n";
    std::filesystem::permissions(other, std::filesystem::perms::owner_all);
    std::filesystem::rename(other, held);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    SpawnSpec spec;
    spec.program = held;
    spec.args = {"held", "arg"};
    spec.program_fd = program;
    spec.stdout_fd = fds[1];
    Result<pid_t> pid = SpawnProcess(spec);
    close(fds[1]);
    close(program);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(fds[0]);
    ASSERT_TRUE(pid) << pid.error().message;
    int status = 0;
    waitpid(*pid, &status, 0);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Given a working folder that is not there, the start fails naming the folder, and no child is
// left.
TEST(SpawnTest, MissingWorkingFolderIsNamed) {
  TempDir dir;
  SpawnSpec spec;
  spec.program = "/bin/true";
  spec.args = {"true"};
  spec.working_dir = dir.path() + "/gone";
  Result<pid_t> pid = SpawnProcess(spec);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message, "chdir " + spec.working_dir + ": No such file or directory");
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the failed child was reaped";
}

// Given a worker whose end was collected, stopping it sends nothing and reports no error.
TEST(TerminateTest, CollectedWorkerIsNotSignalled) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto p = WorkerProcess::Start(Sh("exit 0"), fds[1]);
  close(fds[1]);
  close(fds[0]);
  ASSERT_TRUE(p);
  (*p)->Wait();
  EXPECT_TRUE((*p)->ExitCollected());
  EXPECT_TRUE(terminateCmd(p->get()).ok());
  EXPECT_TRUE(terminateCmd(nullptr).ok());
}

// Given a group whose members ignore SIGTERM, the group way kills all of them after the grace
// period; a group that is already gone is no error.
TEST(TerminateTest, GroupIsKilledAfterTheGracePeriod) {
  TempDir dir;
  const std::string pids = dir.path() + "/pids";
  WorkerCommand cmd = Sh("trap '' TERM; sleep 60 & echo $$ $! > " + pids + ".tmp; mv " + pids +
                         ".tmp " + pids + "; wait");
  cmd.new_process_group = true;
  auto p = WorkerProcess::Start(cmd, STDERR_FILENO);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitUntil([&] { return std::ifstream(pids).good(); }));
  pid_t shell = 0, sleeper = 0;
  std::ifstream(pids) >> shell >> sleeper;
  EXPECT_EQ(shell, (*p)->pid());
  EXPECT_EQ(getpgid(sleeper), (*p)->pid());

  EXPECT_TRUE(terminateCmd(p->get(), std::chrono::milliseconds(100)).ok());
  WorkerEnd end = (*p)->Wait();
  EXPECT_EQ(end.how, WorkerEnd::How::kSignaled);
  EXPECT_EQ(end.status, SIGKILL);
  // The sleeper was a grandchild: nobody here reaps it, so wait until it is at least dead.
  EXPECT_TRUE(WaitUntil([&] { return Gone(sleeper); }));
  EXPECT_TRUE(terminateCmd(p->get(), std::chrono::milliseconds(1)).ok());
}

}  // namespace
}  // namespace utils
