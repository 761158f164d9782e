#pragma once
// One started worker process, held through a pidfd so that a signal can never reach a process
// that merely reuses the worker's pid.
//
// Start: SpawnProcess (spawn.h) without a shell; explicit environment (duplicates collapsed),
// optional working directory and new process group; stdin from /dev/null, stdout to the given
// pipe, stderr inherited, no other descriptor of ours; an empty signal mask and default
// dispositions for every signal, whatever this process has blocked or ignored; and SIGKILL when
// the thread that started it ends, so the worker never outlives the program.
//
// Threads: Start from a thread that lives as long as the worker should (the supervisor's); one
// thread calls Wait(); every other method may be called from any thread. The
// worker's end is collected (reaped) under the object's lock, so Signal() either reaches the
// live worker or its unreaped zombie, or sees that the end was collected and sends nothing.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/base/mutex.h"
#include "utils/base/environment.h"
#include "utils/base/result.h"
#include "utils/base/unique_fd.h"

namespace utils {

struct WorkerCommand {
  std::string program;             // absolute path; no PATH search
  std::vector<std::string> args;   // argument 0 included
  Environment env;
  std::string working_dir;         // empty: inherit ours
  bool new_process_group = false;  // the worker leads a group whose id is its pid
  int pass_fd = -1;                // SpawnSpec::pass_fd
  int program_fd = -1;             // SpawnSpec::program_fd: run this open file, named `program`
};

// How a worker ended, as its wait saw it.
struct WorkerEnd {
  enum class How { kExited, kSignaled, kWaitFailed };
  How how = How::kExited;
  int status = 0;  // exit status for kExited, signal number for kSignaled
  Error error;     // for kWaitFailed
};

class WorkerProcess {
 public:
  // Starts the worker with `stdout_fd` as its standard output. Errors carry the program's path
  // and the system's reason, e.g. "/x/runtime/Keldo_Node_Runtime: No such file or directory".
  static Result<std::shared_ptr<WorkerProcess>> Start(const WorkerCommand& command,
                                                      int stdout_fd);

  pid_t pid() const { return pid_; }
  // Readable once the process has ended, for a caller that polls instead of blocking in Wait().
  int pidfd() const { return pidfd_.get(); }
  bool new_process_group() const { return new_process_group_; }

  // Blocks until the worker has ended and collects its end. Call once.
  WorkerEnd Wait();

  // True once Wait() has collected the end.
  bool ExitCollected() const;

  // Sends `sig` to the worker alone. Sends nothing and succeeds when its end was collected.
  Status Signal(int sig);

  // Sends `sig` to the process group whose id is the worker's pid (kill(-pid, sig)).
  Status SignalGroup(int sig);

  ~WorkerProcess() = default;

 private:
  WorkerProcess(pid_t pid, UniqueFd pidfd, bool new_group)
      : pid_(pid), pidfd_(std::move(pidfd)), new_process_group_(new_group) {}

  const pid_t pid_;
  const UniqueFd pidfd_;
  const bool new_process_group_;
  mutable Mutex mu_;
  bool collected_ GUARDED_BY(mu_) = false;
};

}  // namespace utils
