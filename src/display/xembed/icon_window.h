#pragma once
// The window the tray manager embeds: created for one manager (in its 32-bit visual when it names
// one, so our alpha is composited; otherwise over a copy of the tray's own background), announced
// with the dock request, and drawn with the icon scaled to the size the tray gives it. Whatever
// size the tray or any other client gives the window, the picture is drawn at most
// kMaxIconSize square, centred, so no size sets what is allocated.
//
// Threads: the tray's thread alone. Failure: none; a draw that cannot get its image waits for
// the next Expose.

// First: it reaches the result type, whose name Xlib's Status macro would replace.
#include "display/ico/ico_decode.h"

#include <X11/Xlib.h>

#include <vector>

#include "display/xembed/dock_protocol.h"
#include "display/xembed/tray_screen.h"

namespace display::xembed {

class IconWindow {
 public:
  explicit IconWindow(const TrayScreen* screen) : screen_(screen) {}
  IconWindow(const IconWindow&) = delete;
  IconWindow& operator=(const IconWindow&) = delete;

  // A fresh window for `manager`, and the dock request sent to it. A window we had goes first.
  void Dock(Window manager, const TrayAtoms& atoms);
  // Destroys the window; the tray sees it go and drops its slot.
  void Destroy();
  // The server is gone: drops the handles.
  void Forget();

  // The tray resized the window; true when the size changed (then it is drawn anew).
  bool Resized(int width, int height);
  void Draw(const std::vector<IcoImage>& images);

  Window window() const { return win_; }
  // (x, y) in the window's coordinates lies inside it.
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_; }

 private:
  const TrayScreen* screen_;
  Window win_ = None;
  Colormap cmap_ = None;  // ours only with the tray's ARGB visual
  Visual* visual_ = nullptr;
  bool argb_ = false;
  GC gc_ = nullptr;
  int w_ = 0, h_ = 0;
};

}  // namespace display::xembed
