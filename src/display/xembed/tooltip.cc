/*
 * Shows the tray icon's tooltip after a delay and hides it again. The icon's pointer calls record
 * the root position and, on entry, set due_; the tray's loop reads due() and calls ShowIfDue,
 * which creates a popup sized to the lines near the last known pointer position. New text rebuilds
 * an open window; Hide destroys it, and Cancel also drops the pending delay.
 */
#include "display/xembed/tooltip.h"

#include <algorithm>

#include "display/xembed/menu_layout.h"
#include "display/xembed/pixel_format.h"

namespace display::xembed {
namespace {

constexpr int kPad = 6;

}  // namespace

void Tooltip::SetText(const std::string& title, const std::string& description) {
  lines_.clear();
  if (!title.empty()) lines_.push_back(ToLatin1(title));
  if (!description.empty()) lines_.push_back(ToLatin1(description));
  if (win_ != None) {
    // Hiding first is needed because Show returns when a window exists; showing again sizes the
    // window to the new lines at the last pointer position.
    Hide();
    Show();
  }
}

void Tooltip::PointerEntered(int root_x, int root_y, Clock::time_point now) {
  pointer_inside_ = true;
  root_x_ = root_x;
  root_y_ = root_y;
  // Entering again restarts the delay from now.
  due_ = now + kDelay;
}

void Tooltip::PointerMoved(int root_x, int root_y) {
  root_x_ = root_x;
  root_y_ = root_y;
}

void Tooltip::PointerLeft() {
  pointer_inside_ = false;
  Cancel();
}

void Tooltip::Cancel() {
  due_.reset();
  Hide();
}

void Tooltip::ShowIfDue(Clock::time_point now, bool allowed) {
  // due_ is cleared whenever it has passed, so one entry tries at most once; if not allowed then,
  // no tooltip shows until the pointer enters again.
  if (!due_ || now < *due_) return;
  due_.reset();
  if (pointer_inside_ && allowed) Show();
}

void Tooltip::Show() {
  XFontStruct* font = screen_->font;
  if (win_ != None || lines_.empty() || font == nullptr) return;
  int w = 0;
  for (const std::string& line : lines_) {
    w = std::max(w, XTextWidth(font, line.data(), static_cast<int>(line.size())));
  }
  const int line_h = font->ascent + font->descent + 2;
  w += 2 * kPad;
  const int h = line_h * static_cast<int>(lines_.size()) + 2 * kPad;
  // Below the pointer, or above it where the tray sits at the screen's bottom.
  const Point at =
      PlacePopup(root_x_ + 8, root_y_ + 20, w, h, screen_->Width(), screen_->Height() - 2);
  win_ = screen_->CreatePopup(at.x, at.y, w, h);
  XMapRaised(screen_->dpy, win_);
  XFlush(screen_->dpy);
}

void Tooltip::Hide() {
  if (win_ == None) return;
  XDestroyWindow(screen_->dpy, win_);
  win_ = None;
  XFlush(screen_->dpy);
}

void Tooltip::Draw() {
  XFontStruct* font = screen_->font;
  if (win_ == None || font == nullptr) return;
  const int line_h = font->ascent + font->descent + 2;
  // The first baseline is the top padding plus the ascent; each further line sits line_h (ascent +
  // descent + 2) lower.
  int y = kPad + font->ascent;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    // The title line is drawn in the text colour, the description muted.
    XSetForeground(screen_->dpy, screen_->gc, screen_->Pixel(i == 0 ? kPopupText : kPopupMuted));
    XDrawString(screen_->dpy, win_, screen_->gc, kPad, y, lines_[i].data(),
                static_cast<int>(lines_[i].size()));
    y += line_h;
  }
  XFlush(screen_->dpy);
}

void Tooltip::Forget() {
  win_ = None;
  pointer_inside_ = false;
  due_.reset();
}

}  // namespace display::xembed
