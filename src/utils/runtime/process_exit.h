#pragma once
// The one way the process ends. Several threads may end the process (the supervisor, the
// termination handler, a fatal start-up error, the tray's Exit); the first caller decides the
// status. Standard output is written unbuffered by Log, so nothing is lost; the process ends with
// _exit so that no other thread can crash the exit by running static destructors under it.

namespace utils {

// Ends the process with `status` (its low eight bits). Later callers block until the process
// is gone. Callable from any thread.
[[noreturn]] void ExitProcess(int status);

// Makes the calling thread the one that ends the process: ExitProcess from any other thread blocks
// from now on. For a caller that is about to stop the worker and end the process itself, so that
// the supervisor, seeing the worker end, cannot end it first with the worker's status. Does
// nothing when another thread already ends the process. True when the calling thread holds the
// exit (now or from before).
bool ClaimExitForThisThread();

// ExitProcess(1), always right after the Log line that says why.
[[noreturn]] void FatalError();

}  // namespace utils
