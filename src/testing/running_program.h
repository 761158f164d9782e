#pragma once
// Test support for tests that run a built program: the program is spawned with a given
// environment and working folder, its standard output collected line by line on a reader thread
// owned by the object. Waits have deadlines; a program still running when the object goes is
// ended (SIGKILL at once, or SIGTERM first with a grace period). Spawn failures are reported as
// test failures. Not thread-safe apart from the line list, which the reader fills under a lock.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/base/environment.h"
#include "utils/base/mutex.h"

namespace testkit {

struct ProgramOptions {
  std::string exe = {};     // path of the program, also its argv[0]
  std::string working_dir = {};  // the program's working folder
  utils::Environment env = {};  // its whole environment
  // Descriptors the program gets as (open descriptor here, number there).
  std::vector<std::pair<int, int>> inherit_fds = {};
  std::chrono::milliseconds line_deadline = std::chrono::seconds(30);  // WaitForLine
  std::chrono::milliseconds exit_deadline = std::chrono::seconds(30);  // WaitExit
  // When set, a program still running at destruction gets SIGTERM and this long to end before
  // SIGKILL (so it can stop its own children); when unset it is killed at once.
  std::optional<std::chrono::milliseconds> terminate_grace = std::nullopt;
  std::vector<std::string> args = {};  // its arguments after argv[0]
};

class RunningProgram {
 public:
  explicit RunningProgram(const ProgramOptions& options);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // The complete lines so far.
  std::vector<std::string> Lines();
  // Whether some line so far equals `line`.
  bool HasLine(const std::string& line);
  // Waits until a line starting with `prefix` arrived; returns it, or "" at the deadline.
  std::string WaitForLine(const std::string& prefix);
  // Waits until some line satisfies `match`; false at the deadline.
  bool WaitForLineWhere(const std::function<bool(const std::string&)>& match);
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, or -1 when it did not end in time or ended by a signal. Output is collected
  // to its end.
  int WaitExit();

 private:
  void Read(int fd);

  ProgramOptions options_;
  pid_t pid_ = 0;
  bool exited_ = false;
  utils::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::thread reader_;
};

// Gone, or a zombie waiting for a reaper this container may not have.
bool Gone(pid_t pid);

}  // namespace testkit
