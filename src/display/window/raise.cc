#include "display/window/raise.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace display {

namespace {

// The server's time: an empty append to a property of the window answers with a PropertyNotify
// that carries it. The event is taken out of the queue by its atom, so SDL never sees it.
// `event_mask`: what the window selects now, put back afterwards.
Time ServerTime(Display* dpy, Window window, long event_mask) {
  const Atom probe = XInternAtom(dpy, "_KELDO_TIMESTAMP_PROBE", False);
  XSelectInput(dpy, window, event_mask | PropertyChangeMask);
  unsigned char nothing = 0;
  XChangeProperty(dpy, window, probe, XA_STRING, 8, PropModeAppend, &nothing, 0);
  struct Match {
    Window window;
    Atom atom;
  } match{window, probe};
  XEvent event{};
  XIfEvent(
      dpy, &event,
      [](Display*, XEvent* e, XPointer arg) -> Bool {
        const auto* m = reinterpret_cast<const Match*>(arg);
        return e->type == PropertyNotify && e->xproperty.window == m->window &&
               e->xproperty.atom == m->atom;
      },
      reinterpret_cast<XPointer>(&match));
  XSelectInput(dpy, window, event_mask);
  return event.xproperty.time;
}

}  // namespace

void RaiseWindow(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
    SDL_RaiseWindow(window);
    return;
  }
  Display* dpy = info.info.x11.display;
  const Window xwindow = info.info.x11.window;
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(dpy, xwindow, &attrs) == 0) return;
  XRaiseWindow(dpy, xwindow);
  // Only a mapped window can be activated; SDL maps it when it opens.
  if (attrs.map_state != IsViewable) {
    XFlush(dpy);
    return;
  }
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = xwindow;
  request.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  request.xclient.format = 32;
  request.xclient.data.l[0] = 1;  // from an application
  request.xclient.data.l[1] = static_cast<long>(ServerTime(dpy, xwindow, attrs.your_event_mask));
  request.xclient.data.l[2] = 0;  // no window of ours is active
  XSendEvent(dpy, attrs.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(dpy);
}

}  // namespace display
