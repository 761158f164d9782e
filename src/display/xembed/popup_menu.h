#pragma once
// The X11 tray icon's menu, which the tray protocol leaves to the program: the same rows the
// D-Bus menu exports, drawn in a popup of our own with the core font, opened at the pointer. It
// takes the pointer and keyboard while open, so a click outside or Escape closes it; arrows move
// the highlight, Return or a click chooses.
//
// Threads: the tray's thread alone. Failure: none; without a font or rows it stays closed, and
// without the grabs (another client holds one) it still works by pointer.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "display/xembed/menu_layout.h"
#include "display/xembed/tray_screen.h"

namespace display::xembed {

class PopupMenu {
 public:
  explicit PopupMenu(const TrayScreen* screen) : screen_(screen) {}
  PopupMenu(const PopupMenu&) = delete;
  PopupMenu& operator=(const PopupMenu&) = delete;

  // Opens with `entries` (labels in UTF-8) at the pointer (root coordinates), grabbing with the
  // click's `time`; an open menu is closed first.
  void Open(std::vector<TrayMenuEntry> entries, int root_x, int root_y, Time time);
  void Close();
  bool IsOpen() const { return win_ != None; }

  // Whether `event` is the menu's while it is open: its window's, and every click and key under
  // its grabs.
  bool Wants(const XEvent& event) const;
  // Handles one such event. The id of the chosen item when one was chosen (the menu has closed).
  std::optional<std::int32_t> Handle(const XEvent& event);

  // The server is gone: drops the handles.
  void Forget();

 private:
  void Draw();
  // Root coordinates in the menu's own.
  void ToMenu(int root_x, int root_y, int& x, int& y) const;

  const TrayScreen* screen_;
  Window win_ = None;
  MenuGeometry menu_;
  int hover_ = -1;
};

}  // namespace display::xembed
