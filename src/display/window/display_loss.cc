#include "display/window/display_loss.h"

#include <X11/Xlib.h>

#include <mutex>

#include "display/actions/actions.h"
#include "utils/runtime/log.h"

namespace display {

namespace {

// Never returns: Xlib would call the connection's exit handler next. Xlib has released the
// connection's lock before calling this, and the exit path touches no X resource.
int OnIOError(Display*) {
  utils::Log("Lost the connection to the display; exiting");
  ExitNode();
}

}  // namespace

void CatchDisplayLoss() {
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler(OnIOError); });
}

}  // namespace display
