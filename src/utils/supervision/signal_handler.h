#pragma once
// Turns SIGINT, SIGTERM, SIGQUIT and SIGHUP into an orderly end: log "Received signal: <name>",
// mark the exit as requested, stop the worker (KillExe), end with status 0. The four signals
// are blocked and waited for on one dedicated thread, so no code runs in signal context.
//
// The handler acts on the first signal only; later ones stay blocked while it works. Its thread
// lives as long as the process (which it ends) and is never joined.

#include <signal.h>

#include <string_view>

#include "utils/base/result.h"

namespace utils {

// Blocks the four termination signals in the calling thread and starts the thread that waits for
// them. Must run on the main thread before any other thread starts, so that every thread inherits
// the mask (a thread that does not block them would get the default action). Further calls do
// nothing once it succeeded. Fails when the thread cannot be started (the signals stay blocked;
// the caller ends the process).
Status StartTerminationHandler();

// The four signals, in the order SIGINT, SIGTERM, SIGQUIT, SIGHUP.
sigset_t TerminationSignals();

// "interrupt", "terminated", "quit", "hangup"; the signal number in decimal for any other signal.
std::string_view SignalName(int sig);

}  // namespace utils
