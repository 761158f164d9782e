#include "display/window/display_loss.h"

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>

namespace display {

namespace {

std::atomic<std::uint64_t> losses{0};

// Xlib calls, on the thread that met the broken connection, first the process-wide I/O error
// handler and then the display's exit handler. The first gives the display an exit handler that
// returns, and counts the loss; nothing here logs (the window reports it once, as its error).
// From then on libX11 (1.8 and later) marks that display broken and every call on it returns
// at once without touching the socket, so the window task can still run its ordinary teardown
// (renderer, window, SDL_Quit, which closes the display). Nothing else in the process uses Xlib,
// so no other thread holds that display.
int OnIOError(Display* display) {
  XSetIOErrorExitHandler(display, [](Display*, void*) {}, nullptr);
  losses.fetch_add(1);
  return 0;
}

}  // namespace

void CatchDisplayLoss() {
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler(OnIOError); });
}

std::uint64_t DisplayLosses() { return losses.load(); }

}  // namespace display
