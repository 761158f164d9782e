#pragma once
// The program as a container's first process (PID 1, e.g. `docker run` without `--init`). The
// kernel hands PID 1 every orphan of its PID namespace (the module's jobs whose parents exited)
// and expects it to reap them; a program that does not piles up zombies until the process limit
// stops the worker from starting. Reaping them with wait(-1) inside the program would race its
// own waits for the worker and the window, so the program does not become that init itself:
// the PID 1 process forks, the child runs the program as always (its waits stay its own), and
// the parent stays a small init that forwards signals to it, reaps every other child it gets
// and ends with the program's status.
//
// Threads: call from main() before any other thread exists (fork copies only the caller).

#include "utils/base/result.h"

namespace utils {

// Returns at once when this process is not PID 1. As PID 1 it forks: the child returns Ok and
// goes on as the program; the parent never returns. It forwards every signal it receives (bar
// SIGCHLD and the faults a process raises in itself) to the child, reaps whatever ends and, when
// the child ends, ends with its exit status (128 + the signal's number when a signal ended it,
// as shells report it). Failure: the fork failed; the caller runs the program in this process,
// without the init.
Status RunAsInitWhenPid1();

}  // namespace utils
