/*
 * Owns the X resources of the tray icon window. Dock makes a fresh window, with an ARGB visual if
 * the manager names one and otherwise with a ParentRelative background, sets its XEmbed info and
 * size hints and sends the dock request. Resized records the size the tray gives and reports
 * whether it changed, and Draw renders the images at that size. Destroy frees the window, GC and
 * colormap through X, while Forget only drops the handles. Draw does nothing until Dock has
 * created a window.
 */
#include "display/xembed/icon_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "display/xembed/icon_pixels.h"
#include "display/xembed/pixel_format.h"

namespace display::xembed {
namespace {

constexpr int kDefaultIconSize = 22;  // until the tray says otherwise

}  // namespace

void IconWindow::Dock(Window manager, const TrayAtoms& atoms) {
  // Frees the previous window, GC and colormap before their handles are overwritten below.
  Destroy();  // a new manager may want another visual; a fresh window is simplest
  Display* dpy = screen_->dpy;
  visual_ = DefaultVisual(dpy, screen_->screen);
  int depth = DefaultDepth(dpy, screen_->screen);
  argb_ = false;

  // A tray that names a 32-bit visual composites our pixels with their alpha; otherwise the
  // icon is drawn over a copy of the tray's own background.
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads one 32-bit VISUALID from the manager's tray-visual property; a failed read, another type
  // or format, or a count other than one leaves the default visual.
  if (XGetWindowProperty(dpy, manager, atoms.tray_visual, 0, 1, False, XA_VISUALID, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    XVisualInfo wanted{};
    wanted.visualid = static_cast<VisualID>(*reinterpret_cast<unsigned long*>(data));
    int found = 0;
    if (XVisualInfo* info = XGetVisualInfo(dpy, VisualIDMask, &wanted, &found)) {
      // Only a depth-32 visual is taken, since the alpha byte is written at bit 24 in Draw.
      if (found > 0 && info->depth == 32) {
        visual_ = info->visual;
        depth = 32;
        argb_ = true;
      }
      XFree(info);
    }
  }
  // The property data is freed whether or not it matched.
  if (data != nullptr) XFree(data);

  XSetWindowAttributes attrs{};
  unsigned long mask = CWEventMask;
  attrs.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                     EnterWindowMask | LeaveWindowMask | PointerMotionMask;
  if (argb_) {
    // A window whose visual differs from its parent's needs its own colormap and an explicit
    // border, or X refuses to create it.
    cmap_ = XCreateColormap(dpy, screen_->root, visual_, AllocNone);
    attrs.colormap = cmap_;
    attrs.background_pixel = 0;
    attrs.border_pixel = 0;
    mask |= CWColormap | CWBackPixel | CWBorderPixel;
  } else {
    // The tray's background shows through the window, and Draw reads it back to blend the icon
    // over.
    attrs.background_pixmap = ParentRelative;
    mask |= CWBackPixmap;
  }
  w_ = h_ = kDefaultIconSize;
  win_ = XCreateWindow(dpy, screen_->root, 0, 0, w_, h_, 0, depth, InputOutput, visual_, mask,
                       &attrs);
  gc_ = XCreateGC(dpy, win_, 0, nullptr);

  const std::array<long, 2> info = XEmbedInfo();
  XChangeProperty(dpy, win_, atoms.xembed_info, atoms.xembed_info, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(info.data()), 2);
  screen_->SetClass(win_);
  XStoreName(dpy, win_, screen_->wm_class.c_str());
  XSizeHints size{};
  size.flags = PMinSize | PBaseSize;
  size.min_width = size.min_height = size.base_width = size.base_height = kDefaultIconSize;
  XSetWMNormalHints(dpy, win_, &size);

  XEvent request{};
  // The request carries CurrentTime as its timestamp and goes to the manager window only.
  request.xclient = DockRequest(dpy, atoms, manager, win_, CurrentTime);
  XSendEvent(dpy, manager, False, NoEventMask, &request);
  XFlush(dpy);
}

void IconWindow::Destroy() {
  Display* dpy = screen_->dpy;
  if (win_ != None) {
    // gc_ is freed only together with the window, as Dock creates both together.
    XFreeGC(dpy, gc_);
    gc_ = nullptr;
    XDestroyWindow(dpy, win_);
    win_ = None;
  }
  if (cmap_ != None) {
    XFreeColormap(dpy, cmap_);
    cmap_ = None;
  }
  XFlush(dpy);
}

// Drops the handles without any X request, so a later Destroy or Dock frees nothing through them.
void IconWindow::Forget() {
  win_ = None;
  cmap_ = None;
  gc_ = nullptr;
}

bool IconWindow::Resized(int width, int height) {
  // Returns true only on a change, so callers can redraw only when the size really changed.
  if (width == w_ && height == h_) return false;
  w_ = width;
  h_ = height;
  return true;
}

void IconWindow::Draw(const std::vector<IcoImage>& images) {
  if (win_ == None || w_ <= 0 || h_ <= 0) return;
  Display* dpy = screen_->dpy;
  // The drawn area: the window, or a kMaxIconSize square in its middle. The rest shows the
  // window's background (transparent, or the tray's).
  const int w = std::min(w_, kMaxIconSize), h = std::min(h_, kMaxIconSize);
  // A 300x40 window gives w 256, h 40, left 22, top 0; below, size 40 and ox 108, oy 0.
  const int left = (w_ - w) / 2, top = (h_ - h) / 2;
  const int size = std::min(w, h);
  const std::vector<std::uint32_t> pixels = ScaleIcon(images, size);
  const int ox = (w - size) / 2, oy = (h - size) / 2;
  XImage* image = nullptr;
  if (argb_) {
    // Zeroed memory makes everything outside the icon square transparent; XDestroyImage later
    // frees this buffer with the image.
    char* buffer = static_cast<char*>(std::calloc(static_cast<std::size_t>(w) * h, 4));
    if (buffer == nullptr) return;
    image = XCreateImage(dpy, visual_, 32, ZPixmap, 0, buffer, w, h, 32, 0);
    if (image == nullptr) {
      std::free(buffer);
      return;
    }
  } else {
    XClearWindow(dpy, win_);  // the tray's background, through ParentRelative
    // Clearing and reading back the same rectangle fetches the tray's background under the icon.
    image = XGetImage(dpy, win_, left, top, w, h, AllPlanes, ZPixmap);
    // Expected while the window is not viewable yet; an Expose follows.
    if (image == nullptr) return;  // not viewable yet; an Expose follows
  }
  const unsigned long rm = visual_->red_mask, gm = visual_->green_mask, bm = visual_->blue_mask;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const std::uint32_t src = pixels[static_cast<std::size_t>(y) * size + x];
      unsigned long out;
      if (argb_) {
        // ToPixel places the colour bits in the visual's masks, and the alpha is put at bit 24.
        out = ToPixel(src, rm, gm, bm) | static_cast<unsigned long>(src >> 24) << 24;
      } else {
        const unsigned long bg = XGetPixel(image, ox + x, oy + y);
        // Rebuilds a 0xRRGGBB background from the pixel's mask fields so BlendOver can composite
        // over it.
        const std::uint32_t rgb =
            FromField(bg, rm) << 16 | FromField(bg, gm) << 8 | FromField(bg, bm);
        out = ToPixel(BlendOver(src, rgb), rm, gm, bm);
      }
      XPutPixel(image, ox + x, oy + y, out);
    }
  }
  // Puts the whole w by h image at (left, top), which also repaints the margins around a smaller
  // icon square.
  XPutImage(dpy, win_, gc_, image, 0, 0, left, top, w, h);
  XDestroyImage(image);
  XFlush(dpy);
}

}  // namespace display::xembed
