# The real window on a private X server (Xvfb): its life (one at a time, replacing, closing, no
# display) and, once the tray program is built, an end-to-end screenshot test of that program.
find_program(KELDO_XVFB Xvfb)
if(KELDO_XVFB)
  keldo_add_test(window_session_test SOURCES window/window_session_test.cc
                 LINK keldo_window LABELS display TIMEOUT 120)
  target_include_directories(window_session_test PRIVATE ${CMAKE_SOURCE_DIR})
endif()
