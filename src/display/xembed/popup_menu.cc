/*
 * Opens, draws and drives the tray's popup menu. Open lays the entries out with the screen's core
 * font, places the window with PlacePopup, maps it and grabs pointer and keyboard; the caller then
 * passes each event that Wants accepts to Handle, which tracks the highlighted row and returns the
 * chosen id after closing. Draw and Handle share menu_ and hover_, an index into menu_.rows or -1.
 * Close releases the grabs and destroys the window, while Forget only clears the handles once the
 * server is gone.
 */
#include "display/xembed/popup_menu.h"

#include <X11/keysym.h>

#include <string_view>
#include <utility>

#include "display/xembed/pixel_format.h"

namespace display::xembed {

void PopupMenu::Open(std::vector<TrayMenuEntry> entries, int root_x, int root_y, Time time) {
  Close();
  XFontStruct* font = screen_->font;
  // Without a font nothing can be measured or drawn; Close has already run, so any earlier menu is
  // gone and none replaces it.
  if (font == nullptr) return;
  FontMetrics metrics{font->ascent, font->descent, [font](std::string_view text) {
                        return XTextWidth(font, text.data(), static_cast<int>(text.size()));
                      }};
  // Labels are converted before layout so widths are measured on the same bytes XDrawString later
  // draws.
  for (TrayMenuEntry& e : entries) e.label = ToLatin1(e.label);
  menu_ = LayoutMenu(entries, metrics);
  // A menu whose entries are all hidden has no rows and opens no window.
  if (menu_.rows.empty()) return;
  hover_ = -1;
  // Two pixels are added for the one-pixel X border on each side, so the whole bordered popup
  // stays on screen.
  const Point at = PlacePopup(root_x, root_y, menu_.width + 2, menu_.height + 2, screen_->Width(),
                              screen_->Height());
  Display* dpy = screen_->dpy;
  win_ = screen_->CreatePopup(at.x, at.y, menu_.width, menu_.height);
  XMapRaised(dpy, win_);
  // The grabs route every click and key to the menu, so a click anywhere else or Escape can
  // close it.
  XGrabPointer(dpy, win_, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
               GrabModeAsync, GrabModeAsync, None, None, time);
  XGrabKeyboard(dpy, win_, True, GrabModeAsync, GrabModeAsync, time);
  XFlush(dpy);
}

void PopupMenu::Close() {
  if (win_ == None) return;
  Display* dpy = screen_->dpy;
  XUngrabPointer(dpy, CurrentTime);
  XUngrabKeyboard(dpy, CurrentTime);
  XDestroyWindow(dpy, win_);
  // With win_ cleared, IsOpen is false and Wants refuses every event.
  win_ = None;
  hover_ = -1;
  XFlush(dpy);
}

bool PopupMenu::Wants(const XEvent& event) const {
  // While open, every key press and click is claimed whatever window reports it, since the grabs
  // send them here; other events only from the menu's own window.
  return win_ != None && (event.xany.window == win_ || event.type == KeyPress ||
                          event.type == ButtonPress || event.type == ButtonRelease);
}

void PopupMenu::Forget() {
  win_ = None;
  hover_ = -1;
}

void PopupMenu::Draw() {
  if (win_ == None) return;
  Display* dpy = screen_->dpy;
  const GC gc = screen_->gc;
  const XFontStruct* font = screen_->font;
  XSetForeground(dpy, gc, screen_->Pixel(kPopupBg));
  XFillRectangle(dpy, win_, gc, 0, 0, menu_.width, menu_.height);
  for (std::size_t i = 0; i < menu_.rows.size(); ++i) {
    const MenuRow& row = menu_.rows[i];
    if (row.separator) {
      XSetForeground(dpy, gc, screen_->Pixel(kPopupBorder));
      // A separator is one line across the middle of its row, inset four pixels from each side.
      XDrawLine(dpy, win_, gc, 4, row.y + row.height / 2, menu_.width - 5, row.y + row.height / 2);
      continue;
    }
    const bool hovered = static_cast<int>(i) == hover_;
    if (hovered) {
      XSetForeground(dpy, gc, screen_->Pixel(kPopupHighlight));
      // The highlight fills the row inset by one pixel on each side.
      XFillRectangle(dpy, win_, gc, 1, row.y, menu_.width - 2, row.height);
    }
    // Hovered text takes the highlight's contrasting colour; rows that take no click are muted.
    const unsigned long fg = hovered         ? kPopupHighlightText
                             : row.clickable ? kPopupText
                                             : kPopupMuted;
    XSetForeground(dpy, gc, screen_->Pixel(fg));
    const int box = 9;
    // The 9-pixel box sits 6 pixels left of the labels, centred in the row: with text_x 27 (border
    // 1, padding 10, check column 16) it starts at x 12.
    const int bx = menu_.text_x - box - 6, by = row.y + (row.height - box) / 2;
    if (row.toggle == TrayMenuEntry::Toggle::kCheckmark) {
      XDrawRectangle(dpy, win_, gc, bx, by, box, box);
      if (row.checked) {
        // Three points joined into two strokes form the tick inside the box.
        XPoint tick[3] = {{static_cast<short>(bx + 2), static_cast<short>(by + 4)},
                          {static_cast<short>(bx + 4), static_cast<short>(by + 7)},
                          {static_cast<short>(bx + 8), static_cast<short>(by + 1)}};
        XDrawLines(dpy, win_, gc, tick, 3, CoordModeOrigin);
      }
    } else if (row.toggle == TrayMenuEntry::Toggle::kRadio) {
      // X arc angles are in 64ths of a degree, so 360 * 64 is a full circle.
      XDrawArc(dpy, win_, gc, bx, by, box, box, 0, 360 * 64);
      if (row.checked) XFillArc(dpy, win_, gc, bx + 2, by + 2, box - 4, box - 4, 0, 360 * 64);
    }
    // Centres ascent plus descent in the row, then adds the ascent to reach the baseline
    // XDrawString expects.
    const int baseline = row.y + (row.height - font->ascent - font->descent) / 2 + font->ascent;
    XDrawString(dpy, win_, gc, menu_.text_x, baseline, row.text.data(),
                static_cast<int>(row.text.size()));
  }
  XFlush(dpy);
}

// Pointer events under the grab are reported on the menu window whatever the pointer is over (or
// on one of our windows, with their coordinates): they are mapped from the root's.
void PopupMenu::ToMenu(int root_x, int root_y, int& x, int& y) const {
  Window child;
  // The result may be negative or past the window's size; Handle relies on that to tell a press
  // outside the menu.
  XTranslateCoordinates(screen_->dpy, screen_->root, win_, root_x, root_y, &x, &y, &child);
}

std::optional<std::int32_t> PopupMenu::Handle(const XEvent& event) {
  switch (event.type) {
    case Expose:
      // Only the last Expose of a series redraws, since Draw repaints the whole window.
      if (event.xexpose.count == 0) Draw();
      break;
    case MotionNotify: {
      int x, y;
      ToMenu(event.xmotion.x_root, event.xmotion.y_root, x, y);
      const int row = RowAt(menu_, x, y);
      // Redraws only when the row under the pointer changes; a separator, a disabled row or a
      // point outside sets hover_ to -1.
      if (row != hover_) {
        hover_ = row;
        Draw();
      }
      break;
    }
    case ButtonPress: {
      int x, y;
      ToMenu(event.xbutton.x_root, event.xbutton.y_root, x, y);
      // A press outside closes without a choice; a press inside waits for its release.
      if (x < 0 || y < 0 || x >= menu_.width || y >= menu_.height) Close();
      break;
    }
    case ButtonRelease: {
      int x, y;
      ToMenu(event.xbutton.x_root, event.xbutton.y_root, x, y);
      const int row = RowAt(menu_, x, y);
      // A release over a separator, a disabled row or outside the window leaves the menu open.
      if (row < 0) break;
      const std::int32_t id = menu_.rows[row].id;
      Close();
      return id;
    }
    case KeyPress: {
      XKeyEvent key = event.xkey;
      // Index 0 looks up the unshifted keysym, so modifiers do not change which key is seen.
      const KeySym sym = XLookupKeysym(&key, 0);
      if (sym == XK_Escape) {
        Close();
      } else if (sym == XK_Down || sym == XK_Up) {
        // From no highlight, Down reaches the first clickable row and Up the last; with no
        // clickable row hover_ stays -1.
        hover_ = NextRow(menu_, hover_, sym == XK_Down ? 1 : -1);
        Draw();
      } else if ((sym == XK_Return || sym == XK_KP_Enter || sym == XK_space) && hover_ >= 0) {
        // The id is read before Close, which resets hover_ to -1.
        const std::int32_t id = menu_.rows[hover_].id;
        Close();
        return id;
      }
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace display::xembed
