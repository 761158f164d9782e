// Clicks the left button at a point of the X screen through XTest, as a user's click would come:
// the pointer moves there, then the button goes down and up. The pointer is then parked in the
// screen's top-left corner, so no hover highlight changes the colours a screenshot checks.
//
//   window_test_xclick X Y

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s X Y\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  XTestFakeMotionEvent(display, -1, std::atoi(argv[1]), std::atoi(argv[2]), CurrentTime);
  XFlush(display);
  usleep(150 * 1000);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  usleep(100 * 1000);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  usleep(100 * 1000);
  XTestFakeMotionEvent(display, -1, 0, 0, CurrentTime);
  XFlush(display);
  XCloseDisplay(display);
  return 0;
}
