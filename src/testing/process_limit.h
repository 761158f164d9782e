#pragma once
// A built program run under a process limit of its own (RLIMIT_NPROC, as `prlimit --nproc`
// does), for the tests that meet every point where a program starts a thread or its worker. The
// limit counts every process and thread of a user, so it must count the program's alone: as root
// the program runs as another user (the installation is handed to it), either a user id nobody
// else uses or the `nobody` account in a user namespace of its own; any other user runs it in a
// user namespace of its own, where the count starts from it. `tests/launcher/limited_exec.cc`
// makes that switch and ends with kNoProcessLimit where it cannot.
//
// Threads: the test's main thread. Failure: a file that cannot be handed over is a test failure.

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/installation.h"
#include "testing/running_program.h"

namespace testkit {

inline constexpr int kNoProcessLimit = 77;

class ProcessLimit {
 public:
  // Whom a root test runs the program as. An unused id is unknown to the user database, which
  // a bus daemon asks about every client: a program that connects to a bus runs as `nobody`.
  enum class RootRunsAs { kUnusedId, kNobody };

  // `limited_exec`: the built limited_exec.
  explicit ProcessLimit(std::string limited_exec, RootRunsAs as = RootRunsAs::kUnusedId);

  // `options` changed to run their program under a limit of `n` processes and threads, from
  // `inst`, which is handed to the limited user first when this process is root. The program
  // gets no arguments.
  ProgramOptions Under(int n, const Installation& inst, ProgramOptions options) const;

 private:
  std::string limited_exec_;
  RootRunsAs as_;
  uid_t uid_;
};

// Whether lines may follow the error line: a program whose other threads run on while it ends
// (a watch noticing its cancel, a server announcing its port) may log after it.
enum class AfterTheError { kNothing, kOtherThreadsLines };

// For a program that ended under a limit with `status`: expects one line, and no other, to be
// "Error starting <what>: Resource temporarily unavailable", and the status 1. Returns
// "Error starting <what>", or "" when there is no such line.
std::string ExpectEndedAtAStartPoint(RunningProgram& run, int status,
                                     AfterTheError after = AfterTheError::kNothing);

// Processes whose parent is this process and that have not ended. A test that made itself the
// reaper of orphans below it (PR_SET_CHILD_SUBREAPER) sees a worker left behind here.
std::vector<pid_t> LiveChildren();

// How many threads of process `pid` are named `name` (the kernel keeps 15 bytes of a name).
int ThreadCount(pid_t pid, const std::string& name);

}  // namespace testkit
