#pragma once
// Undoing what a parent process left behind in the signal settings. Ignored dispositions and the
// blocked mask survive exec: a parent that ignores SIGCHLD (some service managers and scripts do)
// makes the kernel reap our children itself, so every wait for the worker or the window fails
// with ECHILD and their statuses are lost; a blocked mask inherited on the main thread passes to
// every thread we start. Other inherited "ignore" settings (SIGHUP under nohup, say) are the
// parent's wish and stay.
//
// Threads: call first thing in main(), before any other thread exists (the mask is per thread
// and threads inherit it from the one that starts them). No failure: sigaction and sigprocmask
// cannot fail with valid arguments.

namespace utils {

// Unblocks every signal on the calling thread, gives SIGCHLD its default action and ignores
// SIGPIPE (a closed reader must never end the program: every write checks its result).
void ResetInheritedSignals();

}  // namespace utils
