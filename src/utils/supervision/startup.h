#pragma once
// The start-up sequence both programs share, and the console ending.
//
//   int main() {                       // launcher, and the tray program when not IsTray
//     utils::StartProgram();
//     utils::WaitForSupervisorAndExit();
//   }
//
// The tray program in tray mode calls StartProgram, runs its tray loop on the main thread and,
// when that loop ends, calls KillExe() and ExitProcess(0) itself.
//
// Threads: call both from the main thread, StartProgram first and before any other thread
// exists (it blocks the termination signals for every thread started later).

#include <string>

#include "utils/base/result.h"

namespace utils {

// Undoes the signal settings a parent left behind (ResetInheritedSignals: SIGCHLD's default
// action, no blocked signal) and ignores SIGPIPE for this process (a closed standard output must
// not end it; Log ignores failed writes; the worker still starts with default dispositions). As a
// container's PID 1 it then leaves a small init behind and goes on in a child of it
// (RunAsInitWhenPid1). Logs "Loading...", derives the
// runtime settings (ConfigurePaths, which may end the process with status 1), starts the
// termination handler and then the supervisor (RunExe) on a thread the process owns, which
// lives as long as the process (the worker is killed when the thread that started it ends).
// When a thread cannot be started, logs "Error starting termination handler: " or "Error
// starting supervisor: " with the reason and ends the process with status 1.
void StartProgram();

// StartProgram in two steps, for a caller that has a check to make between them (the tray
// program's one-instance rule): everything up to the termination handler, then the supervisor.
void PrepareProgram();
void StartSupervisor();

// Blocks until the supervisor's thread ends. In the ordinary course it never does: the
// supervisor, the termination handler or a fatal start failure ends the process first.
void WaitForSupervisor();

// WaitForSupervisor(), then KillExe() and ExitProcess(0): the console program's ending.
[[noreturn]] void WaitForSupervisorAndExit();

// For a thread the program started after the worker and cannot do without: when `started` failed,
// logs "Error starting <what>: <reason>", stops the worker and ends the process with status 1.
// When another thread already ends the process (a start failure of its own, say), that thread's
// line says why: this one logs nothing and waits to be ended. Callable from any thread.
void ExitIfNotStarted(const std::string& what, const Status& started);

}  // namespace utils
