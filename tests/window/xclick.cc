// Acts on the X screen as a user would, through XTest and the window manager protocol:
//
//   window_test_xclick X Y              left click at (X, Y)
//   window_test_xclick right X Y        right click at (X, Y)
//   window_test_xclick hover X Y        moves the pointer to (X, Y) and leaves it there
//   window_test_xclick key NAME         presses and releases the key of keysym NAME (Escape)
//   window_test_xclick wheel X Y N      N wheel notches over (X, Y), up and down in turn, 50 ms
//                                       apart (each moves the view, so each asks for a frame)
//   window_test_xclick close TITLE      asks every top-level window titled TITLE to close, as
//                                       its title-bar button would (WM_DELETE_WINDOW)
//
// A click moves the pointer there, then the button goes down and up. The pointer is then parked
// in the screen's top-left corner, so no hover highlight changes the colours a screenshot checks.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Press(Display* display, unsigned button) {
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XFlush(display);
  usleep(20 * 1000);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XFlush(display);
}

int CloseWindows(Display* display, const char* title) {
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) ==
      0) {
    return 1;
  }
  int closed = 0;
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) == 0 || name == nullptr) continue;
    if (std::strcmp(name, title) == 0) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(del);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, children[i], False, NoEventMask, &event);
      ++closed;
    }
    XFree(name);
  }
  if (children != nullptr) XFree(children);
  XFlush(display);
  return closed > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool wheel = argc == 5 && std::strcmp(argv[1], "wheel") == 0;
  const bool close = argc == 3 && std::strcmp(argv[1], "close") == 0;
  const bool right = argc == 4 && std::strcmp(argv[1], "right") == 0;
  const bool hover = argc == 4 && std::strcmp(argv[1], "hover") == 0;
  const bool key = argc == 3 && std::strcmp(argv[1], "key") == 0;
  if (argc != 3 && !wheel && !right && !hover) {
    std::fprintf(stderr, "usage: %s X Y | right X Y | hover X Y | wheel X Y N | close TITLE | "
                 "key NAME\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  int status = 0;
  if (key) {
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[2]));
    if (code == 0) {
      status = 1;
    } else {
      XTestFakeKeyEvent(display, code, True, CurrentTime);
      XFlush(display);
      usleep(30 * 1000);
      XTestFakeKeyEvent(display, code, False, CurrentTime);
      XFlush(display);
    }
  } else if (hover || right) {
    XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    XFlush(display);
    usleep(150 * 1000);
    if (right) Press(display, 3);
  } else if (close) {
    status = CloseWindows(display, argv[2]);
  } else {
    const int at = wheel ? 2 : 1;
    XTestFakeMotionEvent(display, -1, std::atoi(argv[at]), std::atoi(argv[at + 1]), CurrentTime);
    XFlush(display);
    usleep(150 * 1000);
    if (wheel) {
      const int notches = std::atoi(argv[4]);
      for (int i = 0; i < notches; ++i) {
        Press(display, i % 2 == 0 ? 4 : 5);
        usleep(30 * 1000);
      }
    } else {
      XTestFakeButtonEvent(display, 1, True, CurrentTime);
      XFlush(display);
      usleep(100 * 1000);
      XTestFakeButtonEvent(display, 1, False, CurrentTime);
      XFlush(display);
    }
    usleep(100 * 1000);
    XTestFakeMotionEvent(display, -1, 0, 0, CurrentTime);
    XFlush(display);
  }
  XCloseDisplay(display);
  return status;
}
