#pragma once
// The X11 tray icon's tooltip: its text (the program's title and state line, in Latin-1 for the
// core font) in a small popup below the pointer, shown after the pointer has rested on the icon
// for half a second and hidden when it leaves, clicks or the menu opens.
//
// Threads: the tray's thread alone. Failure: none; without a font no tooltip shows.

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "display/xembed/tray_screen.h"

namespace display::xembed {

class Tooltip {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kDelay = std::chrono::milliseconds(500);

  explicit Tooltip(const TrayScreen* screen) : screen_(screen) {}
  Tooltip(const Tooltip&) = delete;
  Tooltip& operator=(const Tooltip&) = delete;

  // New text (UTF-8); a tooltip on screen is redrawn with it.
  void SetText(const std::string& title, const std::string& description);

  // The pointer on the icon, at root coordinates: entering starts the delay.
  void PointerEntered(int root_x, int root_y, Clock::time_point now);
  void PointerMoved(int root_x, int root_y);
  void PointerLeft();
  // A click on the icon or a menu opening: hides it and stops the delay.
  void Cancel();

  // When the delay ends, if it runs.
  std::optional<Clock::time_point> due() const { return due_; }
  // Shows it once the delay has ended, if the pointer is still there and `allowed`.
  void ShowIfDue(Clock::time_point now, bool allowed);

  void Hide();
  // Its window's Expose.
  void Draw();
  Window window() const { return win_; }
  // The server is gone: drops the handles and the pointer.
  void Forget();

 private:
  void Show();

  const TrayScreen* screen_;
  std::vector<std::string> lines_;
  Window win_ = None;
  bool pointer_inside_ = false;
  int root_x_ = 0, root_y_ = 0;
  std::optional<Clock::time_point> due_;
};

}  // namespace display::xembed
