#pragma once
// The window's answer to a lost X display (the session ends, the X server is killed). Xlib's
// default is to print "X connection to :N broken" and call exit(1) on whichever thread noticed,
// which would end the tray program without its exit path and leave the worker running.
//
// With CatchDisplayLoss installed, the loss becomes one log line, "Lost the connection to the
// display; exiting", and the program's normal exit path (ExitNode: the worker is stopped, the
// process ends with status 0). Going on without the window was tried and is not sound with SDL
// 2.26: after the loss its window teardown waits on the dead connection for an unmap event that
// never comes (XIfEvent), so the window task would hang holding the window session and no later
// window could open; and SDL keeps a second connection of its own whose loss Xlib follows with
// that connection's default exit, which no handler set afterwards can replace.
//
// Threads: Xlib calls the handler on the thread that met the loss (the window task, or a task
// posting to the window, which SDL wakes through its second connection). Failure: none; on a
// desktop without X (Wayland) the handler is never called.

namespace display {

// Installs the handler, once per process. Call before SDL opens a display.
void CatchDisplayLoss();

}  // namespace display
