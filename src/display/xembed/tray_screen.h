#pragma once
// The X11 tray's connection as its windows use it: the display, its screen and root window, the
// class name every window of ours carries (some trays sort or filter by it), and for the popups
// (tooltip and menu) the core font, one GC, the window's dark theme colours and the
// override-redirect window they open in. Shared by the icon window, the tooltip and the popup
// menu, which each hold a pointer to the one the tray owns.
//
// Threads: the tray's thread alone. Failure: without a font the popups stay closed; nothing else
// fails (X errors are ignored process-wide, see x_errors.h).

#include <X11/Xlib.h>

#include <string>

namespace display::xembed {

// Colours of the window's dark theme, so menu and tooltip look like the rest of the program.
inline constexpr unsigned long kPopupBg = 0x282C34, kPopupBorder = 0x3E4451, kPopupText = 0xDCDFE4,
                               kPopupMuted = 0x7F848E, kPopupHighlight = 0x61AFEF,
                               kPopupHighlightText = 0x1E2128;

struct TrayScreen {
  Display* dpy = nullptr;
  int screen = 0;
  Window root = None;
  std::string wm_class;
  XFontStruct* font = nullptr;  // nullptr: no popups
  GC gc = nullptr;

  // Takes `display` (its default screen) and loads the popups' font and GC.
  void Open(Display* display);
  // Frees the font and GC; the display stays the caller's.
  void Close();
  // The server is gone, and with it the font and GC: drops the handles only.
  void Forget();

  // `rgb` (0xRRGGBB) as a pixel of the default visual (the nearest black or white where no colour
  // can be allocated).
  unsigned long Pixel(unsigned long rgb) const;
  // A bordered override-redirect window on the root at (x, y), at least 1x1, not yet mapped.
  Window CreatePopup(int x, int y, int w, int h) const;
  // The class name on `window`.
  void SetClass(Window window) const;
  int Width() const { return DisplayWidth(dpy, screen); }
  int Height() const { return DisplayHeight(dpy, screen); }
};

}  // namespace display::xembed
