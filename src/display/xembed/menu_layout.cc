/*
 * Lays out the tray menu in pixels and answers the questions the popup asks of that layout: which
 * row lies under a point, which clickable row the arrow keys move to, and where the popup's corner
 * goes so it stays on screen. LayoutMenu builds the MenuGeometry that RowAt and NextRow then only
 * read; nothing is kept between calls.
 */
#include "display/xembed/menu_layout.h"

#include <algorithm>

namespace display {
namespace {

constexpr int kPadY = 4;        // above and below each label
constexpr int kPadX = 10;       // left of the check column and right of the longest label
constexpr int kCheckWidth = 16;  // the check-mark column
constexpr int kSeparatorHeight = 7;
constexpr int kBorder = 1;

}  // namespace

MenuGeometry LayoutMenu(std::span<const TrayMenuEntry> entries, const FontMetrics& font) {
  MenuGeometry menu;
  menu.text_x = kBorder + kPadX + kCheckWidth;
  const int row_h = font.ascent + font.descent + 2 * kPadY;
  // Rows start two pixels inside the border, and the same two pixels come back below the last row
  // in the height.
  int y = kBorder + 2;
  int widest = 0;
  for (const TrayMenuEntry& e : entries) {
    if (!e.visible) continue;
    MenuRow row;
    row.id = e.id;
    row.y = y;
    if (e.separator) {
      row.separator = true;
      row.height = kSeparatorHeight;
    } else {
      row.height = row_h;
      row.clickable = e.enabled;
      row.toggle = e.toggle;
      row.checked = e.toggle != TrayMenuEntry::Toggle::kNone && e.checked;
      row.text = e.label;
      // A font with no measuring function counts every label as zero wide, so the menu is only as
      // wide as its check column and padding.
      widest = std::max(widest, font.text_width ? font.text_width(row.text) : 0);
    }
    y += row.height;
    menu.rows.push_back(std::move(row));
  }
  menu.height = y + 2 + kBorder;
  menu.width = menu.text_x + widest + kPadX + kBorder;
  return menu;
}

int RowAt(const MenuGeometry& menu, int x, int y) {
  if (x < 0 || x >= menu.width) return -1;
  for (std::size_t i = 0; i < menu.rows.size(); ++i) {
    const MenuRow& row = menu.rows[i];
    if (y >= row.y && y < row.y + row.height) return row.clickable ? static_cast<int>(i) : -1;
  }
  return -1;
}

int NextRow(const MenuGeometry& menu, int from, int step) {
  const int n = static_cast<int>(menu.rows.size());
  if (n == 0) return -1;
  // With no current row, start one step beyond the ends so the first step lands on row 0 going
  // down or on row n - 1 going up.
  int i = from < 0 ? (step > 0 ? -1 : n) : from;
  for (int tried = 0; tried < n; ++tried) {
    // Adding n before the second modulo keeps the index non-negative: from row 0 with step -1, ((0
    // - 1) % n + n) % n is n - 1.
    i = ((i + step) % n + n) % n;
    if (menu.rows[i].clickable) return i;
  }
  return -1;
}

Point PlacePopup(int px, int py, int w, int h, int screen_w, int screen_h) {
  // With a 120-wide popup on a 1024-wide screen, a pointer at x 1000 gives 1120 > 1024, so x
  // becomes 880; std::max then pulls anything still negative back to 0.
  int x = px + w <= screen_w ? px : px - w;
  int y = py + h <= screen_h ? py : py - h;
  return Point{std::max(0, x), std::max(0, y)};
}

}  // namespace display
