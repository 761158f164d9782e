#pragma once
// The window's answer to a lost X display (the session ends, the X server is killed). Xlib's
// default prints "X connection to :N broken" and calls exit(1); going on in this process is not
// sound with SDL 2.26 (after the loss its window teardown waits on the dead connection for an
// unmap event that never comes, and it keeps a second connection whose loss Xlib follows with
// its default exit). So the window's process ends at once with kWindowExitDisplayLost, and the
// tray process, which keeps the worker and the log, says why in one line and carries on.
//
// Threads: Xlib calls the handler on the thread that met the loss. Failure: none; on a desktop
// without X (Wayland) the handler is never called.

namespace display {

// Installs the handler, once per process. Call before SDL opens a display.
void CatchDisplayLoss();

}  // namespace display
