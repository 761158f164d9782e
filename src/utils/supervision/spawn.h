#pragma once
// Starting a child process: the one way this program starts the worker and the desktop opener.
//
// The child is made with clone(CLONE_VM | CLONE_VFORK) and set up with raw system calls before
// execve, because posix_spawn has no hook for the parent-death signal. What the child gets:
// the given arguments and environment (no shell); standard input from /dev/null; standard output
// to the given descriptor, or ours; our standard error; optionally one more descriptor as number
// 3; no other descriptor of this process, whatever its close-on-exec flag; an empty signal mask and the default action for every signal,
// whatever this process blocks, ignores or handles; optionally a working folder, a process group
// of its own whose id is its pid, and SIGKILL when the thread that started it ends.
//
// That last point is the kernel's rule, not ours: the parent-death signal follows the THREAD
// that created the child. A caller asking for it must start the child from a thread that lives as
// long as the child should (for the worker: the supervisor's thread, which lives as long as the
// process).
//
// Threads: callable from any thread; the calling thread is suspended until the child has executed
// the program or failed. Failure: an Error naming what failed, e.g. "/x/runtime: No such file or
// directory" for the program, "chdir /x: Permission denied" for the working folder; a child that
// failed has been reaped when the call returns. The caller reaps a started child.

#include <sys/types.h>

#include <string>
#include <vector>

#include "utils/base/environment.h"
#include "utils/base/result.h"

namespace utils {

struct SpawnSpec {
  std::string program;             // a path; with search_path a name without "/" is looked up
  bool search_path = false;        // look `program` up on the PATH of `env` (as execvp does)
  std::vector<std::string> args;   // argument 0 included
  Environment env;                 // the child's whole environment, passed as it stands
  std::string working_dir;         // empty: ours
  int stdout_fd = -1;              // -1: our standard output
  int pass_fd = -1;                // given to the child as descriptor 3 (kPassedFd); -1: none
  // An open file (O_PATH or O_RDONLY) run instead of `program`, which then only names it in
  // errors: what runs is the file opened earlier, whatever was renamed over its path since.
  int program_fd = -1;
  bool new_process_group = false;  // the child leads a group whose id is its pid
  bool die_with_thread = false;    // SIGKILL to the child when the calling thread ends
};

// The number the child knows SpawnSpec::pass_fd by.
inline constexpr int kPassedFd = 3;

// Starts the child; its pid on success.
Result<pid_t> SpawnProcess(const SpawnSpec& spec);

}  // namespace utils
