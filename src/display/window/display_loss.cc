#include "display/window/display_loss.h"

// Before Xlib, whose "Status" macro would rename utils::Status.
#include "display/window_link/window_wire.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <mutex>

namespace display {

namespace {

// Never returns: Xlib would call the connection's exit handler next. The window's process just
// ends; the tray process, which keeps the worker, sees this status and logs why. Nothing here
// may touch X or take a lock: Xlib calls this with its state broken.
int OnIOError(Display*) { _exit(kWindowExitDisplayLost); }

}  // namespace

void CatchDisplayLoss() {
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler(OnIOError); });
}

}  // namespace display
