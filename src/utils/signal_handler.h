#pragma once
// Turns SIGINT, SIGTERM, SIGQUIT and SIGHUP into an orderly end: log the signal, mark the exit as
// requested, stop the worker, end with status 0.

namespace utils {

// Blocks the four termination signals in the calling thread and starts the one thread that waits
// for them. Must run on the main thread before any other thread starts, so that every thread
// inherits the mask. Further calls do nothing.
void StartTerminationHandler();

}  // namespace utils
