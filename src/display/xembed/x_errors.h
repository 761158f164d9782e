#pragma once
// Xlib's process-wide error handlers, set for the X11 tray's connections. Xlib's defaults print
// and end the process on any protocol error and on a lost server; for the tray's connections a
// protocol error only means "try again later" (a manager that died between our look and our
// message), and a lost server ends that connection alone, never the process (the worker, the
// bus icon and the window go on).
//
// Threads: any. Failure: none.

#include <X11/Xlib.h>

#include <atomic>

namespace display::xembed {

// Sets both handlers, once per process; later calls do nothing. Errors of other connections are
// ignored too (the handler cannot tell them apart); a lost server of another connection goes to
// the handler that was there before.
void InstallErrorHandlers();

// `display` is one of the tray's: its loss sets `*lost` (read by the tray's thread) instead of
// ending the process. Forget it before closing it.
void AddTrayConnection(Display* display, std::atomic<bool>* lost);
void ForgetTrayConnection(Display* display);

}  // namespace display::xembed
