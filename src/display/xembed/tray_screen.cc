/*
 * Holds the X connection state the tray's windows share and makes their popup windows. Open takes
 * the display, default screen and root and loads one font and a GC using it; Close frees those
 * two, while Forget only clears them. Pixel maps theme colours onto the default visual, and
 * CreatePopup uses it for background and border before tagging the window with wm_class.
 */
#include "display/xembed/tray_screen.h"

#include <X11/Xutil.h>

#include <algorithm>

#include "display/xembed/pixel_format.h"

namespace display::xembed {

void TrayScreen::Open(Display* display) {
  dpy = display;
  screen = DefaultScreen(dpy);
  root = RootWindow(dpy, screen);
  // The fixed font is built into every X server, so labels never depend on a font package.
  font = XLoadQueryFont(dpy, "-misc-fixed-medium-r-semicondensed--13-*-*-*-*-*-iso8859-1");
  // If the named font is absent the "fixed" alias is tried; if both fail, font stays nullptr and
  // the GC keeps its default font.
  if (font == nullptr) font = XLoadQueryFont(dpy, "fixed");
  // The GC is made on the root so its depth matches the popups, which copy depth and visual from
  // the root.
  gc = XCreateGC(dpy, root, 0, nullptr);
  if (font != nullptr) XSetFont(dpy, gc, font->fid);
}

void TrayScreen::Close() {
  // The checks make Close harmless after Forget or a second Close, when both handles are already
  // nullptr.
  if (gc != nullptr) XFreeGC(dpy, gc);
  if (font != nullptr) XFreeFont(dpy, font);
  gc = nullptr;
  font = nullptr;
}

void TrayScreen::Forget() {
  gc = nullptr;
  font = nullptr;
  dpy = nullptr;
}

unsigned long TrayScreen::Pixel(unsigned long rgb) const {
  Visual* visual = DefaultVisual(dpy, screen);
  // On TrueColor the pixel is built from the masks directly, with no request to the server.
  if (visual->c_class == TrueColor) {
    return ToPixel(static_cast<std::uint32_t>(rgb), visual->red_mask, visual->green_mask,
                   visual->blue_mask);
  }
  XColor color{};
  // Multiplying by 257 spreads 8 bits over XColor's 16: 0xFF becomes 0xFFFF, 0x80 becomes 0x8080.
  color.red = static_cast<unsigned short>((rgb >> 16 & 0xFF) * 257);
  color.green = static_cast<unsigned short>((rgb >> 8 & 0xFF) * 257);
  color.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
  if (XAllocColor(dpy, DefaultColormap(dpy, screen), &color) != 0) return color.pixel;
  // The fallback looks only at the blue byte: kPopupBg 0x282C34 has 0x34 and gets black.
  return (rgb & 0xFF) > 0x80 ? WhitePixel(dpy, screen) : BlackPixel(dpy, screen);
}

Window TrayScreen::CreatePopup(int x, int y, int w, int h) const {
  XSetWindowAttributes attrs{};
  // Override-redirect keeps the window manager from framing or moving the popup.
  attrs.override_redirect = True;
  attrs.save_under = True;
  attrs.background_pixel = Pixel(kPopupBg);
  attrs.border_pixel = Pixel(kPopupBorder);
  attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     KeyPressMask | LeaveWindowMask;
  // Width and height are at least 1, as X refuses windows of zero size; the border is 1 pixel.
  const Window window = XCreateWindow(
      dpy, root, x, y, static_cast<unsigned>(std::max(1, w)),
      static_cast<unsigned>(std::max(1, h)), 1, CopyFromParent, InputOutput, CopyFromParent,
      CWOverrideRedirect | CWSaveUnder | CWBackPixel | CWBorderPixel | CWEventMask, &attrs);
  SetClass(window);
  return window;
}

void TrayScreen::SetClass(Window window) const {
  XClassHint hint{};
  // XClassHint takes non-const char pointers, so the name is copied; the same string serves as
  // both res_name and res_class.
  std::string name = wm_class;
  hint.res_name = name.data();
  hint.res_class = name.data();
  XSetClassHint(dpy, window, &hint);
}

}  // namespace display::xembed
