# The tray icon and menu wiring: onReady and onExit, the icon updater, the menu listener and the
# show-on-start item, over the tray service, the shared actions and the window.
add_library(keldo_display STATIC tray_menu.cc)
target_link_libraries(keldo_display
  PUBLIC keldo_display_actions keldo_tray_service keldo_window
  PRIVATE Threads::Threads keldo_warnings)
