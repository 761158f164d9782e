#pragma once
// The tray menu as the X11 tray draws it: the same rows the D-Bus menu exports (labels, check
// marks, separators), laid out in pixels for a menu window of our own. Pure functions of the
// entries and the font's measures, so placement and hit-testing are tested without a server.
//
// Threads: any; no shared state. Failure: none; an empty menu lays out as an empty window.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace display {

// One item of the tray menu as both menus show it.
struct TrayMenuEntry {
  enum class Toggle { kNone, kCheckmark, kRadio };
  std::int32_t id = 0;
  std::string label;  // shown as given
  bool separator = false;
  Toggle toggle = Toggle::kNone;
  bool checked = false;
  bool enabled = true;
  bool visible = true;
  bool operator==(const TrayMenuEntry&) const = default;
};

struct MenuRow {
  std::int32_t id = 0;
  int y = 0;  // top, inside the window
  int height = 0;
  bool separator = false;
  bool clickable = false;
  TrayMenuEntry::Toggle toggle = TrayMenuEntry::Toggle::kNone;
  bool checked = false;
  std::string text;
};

struct MenuGeometry {
  int width = 0;
  int height = 0;
  int text_x = 0;  // where labels start; check marks sit left of it
  std::vector<MenuRow> rows;
};

struct FontMetrics {
  int ascent = 0;
  int descent = 0;
  std::function<int(std::string_view)> text_width;
};

// Rows for the visible entries, in order; separators as thin rows that take no click.
MenuGeometry LayoutMenu(std::span<const TrayMenuEntry> entries, const FontMetrics& font);

// The index of the clickable row under (x, y), or -1.
int RowAt(const MenuGeometry& menu, int x, int y);

// The next clickable row from `from` going `step` (+1 down, -1 up), wrapping; -1 when none.
// From -1 going down gives the first, going up the last.
int NextRow(const MenuGeometry& menu, int from, int step);

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// Top-left corner for a popup of w x h opened at the pointer (px, py): below and right of it,
// flipped left or up where the screen ends, and never off the screen's top-left.
Point PlacePopup(int px, int py, int w, int h, int screen_w, int screen_h);

}  // namespace display
