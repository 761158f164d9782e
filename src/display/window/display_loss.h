#pragma once
// The window's answer to a lost X display (the session ends, the X server is killed). Xlib's
// default is to print "X connection to :N broken" and call exit(1) on whichever thread noticed,
// which would end the tray program without its exit path and leave the worker running. With
// these handlers installed the loss only counts up DisplayLosses(); the window that sees the
// count change ends with an error, and the tray and the worker go on as they do without a
// display.
//
// Threads: any thread. Failure: none; on a desktop without X (Wayland) the handlers are never
// called.

#include <cstdint>

namespace display {

// Installs the handlers, once per process. Call before SDL opens a display.
void CatchDisplayLoss();
// Number of display connections lost so far by this process.
std::uint64_t DisplayLosses();

}  // namespace display
