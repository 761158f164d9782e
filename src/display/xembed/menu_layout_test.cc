#include "display/xembed/menu_layout.h"

#include <gtest/gtest.h>

namespace display {
namespace {

using Toggle = TrayMenuEntry::Toggle;

FontMetrics SixPixelFont() {
  return FontMetrics{10, 3, [](std::string_view s) { return static_cast<int>(s.size()) * 6; }};
}

// Rows follow the entries: hidden ones left out, separators and disabled items never clicked,
// check marks only on toggles, labels as given; the window is as wide as the longest label.
TEST(MenuLayoutTest, RowsFollowTheEntries) {
  const std::vector<TrayMenuEntry> entries = {
      {1, "Keldo_Node"},
      {2, "", true},
      {3, "Hidden", false, Toggle::kNone, false, true, false},
      {4, "Start at Login", false, Toggle::kCheckmark, true},
      {5, "Off", false, Toggle::kCheckmark, false},
      {6, "Greyed", false, Toggle::kNone, false, false},
      {7, "Exit", false, Toggle::kNone, true},  // checked without a toggle: no mark
  };
  const MenuGeometry menu = LayoutMenu(entries, SixPixelFont());
  struct Want {
    std::int32_t id;
    bool separator, clickable, checked;
    Toggle toggle;
    const char* text;
  } want[] = {
      {1, false, true, false, Toggle::kNone, "Keldo_Node"},
      {2, true, false, false, Toggle::kNone, ""},
      {4, false, true, true, Toggle::kCheckmark, "Start at Login"},
      {5, false, true, false, Toggle::kCheckmark, "Off"},
      {6, false, false, false, Toggle::kNone, "Greyed"},
      {7, false, true, false, Toggle::kNone, "Exit"},
  };
  ASSERT_EQ(menu.rows.size(), std::size(want));
  int y = menu.rows[0].y;
  for (std::size_t i = 0; i < menu.rows.size(); ++i) {
    SCOPED_TRACE(i);
    const MenuRow& r = menu.rows[i];
    EXPECT_EQ(r.id, want[i].id);
    EXPECT_EQ(r.separator, want[i].separator);
    EXPECT_EQ(r.clickable, want[i].clickable);
    EXPECT_EQ(r.checked, want[i].checked);
    EXPECT_EQ(r.toggle, want[i].toggle);
    EXPECT_EQ(r.text, want[i].text);
    EXPECT_EQ(r.y, y) << "rows touch, in order";
    y += r.height;
  }
  EXPECT_GE(menu.height, y);
  EXPECT_GE(menu.width, menu.text_x + 14 * 6) << "room for the longest label";
}

// Hit-testing and the keyboard skip what cannot be clicked.
TEST(MenuLayoutTest, HitTestingAndKeyboardSkipUnclickableRows) {
  const std::vector<TrayMenuEntry> entries = {
      {1, "One"}, {2, "", true}, {3, "Off", false, Toggle::kNone, false, false}, {4, "Four"}};
  const MenuGeometry m = LayoutMenu(entries, SixPixelFont());
  const auto mid = [&](int row) { return m.rows[row].y + m.rows[row].height / 2; };
  EXPECT_EQ(RowAt(m, 5, mid(0)), 0);
  EXPECT_EQ(RowAt(m, 5, mid(1)), -1) << "separator";
  EXPECT_EQ(RowAt(m, 5, mid(2)), -1) << "disabled";
  EXPECT_EQ(RowAt(m, 5, mid(3)), 3);
  EXPECT_EQ(RowAt(m, -1, mid(0)), -1);
  EXPECT_EQ(RowAt(m, m.width, mid(0)), -1);
  EXPECT_EQ(RowAt(m, 5, m.height + 5), -1);

  EXPECT_EQ(NextRow(m, -1, 1), 0);
  EXPECT_EQ(NextRow(m, 0, 1), 3);
  EXPECT_EQ(NextRow(m, 3, 1), 0) << "wraps";
  EXPECT_EQ(NextRow(m, -1, -1), 3);
  EXPECT_EQ(NextRow(m, 0, -1), 3);
  EXPECT_EQ(NextRow(LayoutMenu({}, SixPixelFont()), -1, 1), -1);
}

// A popup opens at the pointer and flips where the screen ends (a tray at the bottom right).
TEST(MenuLayoutTest, PopupStaysOnScreen) {
  struct Case {
    int px, py;
    Point expected;
  } cases[] = {
      {100, 100, {100, 100}},
      {1000, 100, {880, 100}},  // right edge: opens to the left
      {100, 750, {100, 640}},   // bottom edge: opens upwards
      {1000, 750, {880, 640}},
      {50, 50, {50, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.px << "," << c.py);
    EXPECT_EQ(PlacePopup(c.px, c.py, 120, 110, 1024, 768), c.expected);
  }
  EXPECT_EQ(PlacePopup(10, 10, 2000, 2000, 1024, 768), (Point{0, 0})) << "larger than the screen";
}

}  // namespace
}  // namespace display
