# Actions shared by the tray menu and the window: the desktop opener, the Exit sequence, the
# opener actions, the show-on-start marker and the desktop shortcut.
add_library(keldo_display_actions STATIC
  actions.cc
  opener.cc
  show_on_start.cc
  desktop_entry.cc
)
target_link_libraries(keldo_display_actions PUBLIC keldo_utils PRIVATE keldo_warnings)

keldo_add_test(display_actions_test
  SOURCES desktop_entry_test.cc show_on_start_test.cc opener_test.cc
  LINK keldo_display_actions
  LABELS process)
