#include <gtest/gtest.h>

#include <vector>

#include "display/tray_icon/dbusmenu_server.h"

namespace display {
namespace {

// Given plain and checkable items, the menu an X11 tray draws from the snapshot shows the same
// labels and the check marks as they stand now, so its toggles never lag the bus menu's.
TEST(DbusMenuSnapshotTest, CarriesLabelsAndCurrentCheckStates) {
  DbusMenuServer menu([](MenuItemId) {});
  const MenuItemId plain = menu.Add("Logs - Window", "");
  const MenuItemId on = menu.AddCheckable("Start at Login", "", true);
  const MenuItemId off = menu.AddCheckable("Other", "", false);
  auto entry = [](MenuItemId id, const char* label, bool checkable, bool checked) {
    TrayMenuEntry e;
    e.id = id;
    e.label = label;
    e.toggle = checkable ? TrayMenuEntry::Toggle::kCheckmark : TrayMenuEntry::Toggle::kNone;
    e.checked = checked;
    return e;
  };
  EXPECT_EQ(menu.Snapshot(),
            (std::vector<TrayMenuEntry>{entry(plain, "Logs - Window", false, false),
                                        entry(on, "Start at Login", true, true),
                                        entry(off, "Other", true, false)}));

  menu.SetChecked(on, false);
  menu.SetChecked(off, true);
  menu.SetChecked(plain, true);  // no check mark to set
  EXPECT_EQ(menu.Snapshot(),
            (std::vector<TrayMenuEntry>{entry(plain, "Logs - Window", false, false),
                                        entry(on, "Start at Login", true, false),
                                        entry(off, "Other", true, true)}));
}

}  // namespace
}  // namespace display
