# The real window on a private X server (Xvfb): its life (one at a time, replacing, closing, no
# display) and, once the tray program is built, an end-to-end screenshot test of that program.
find_program(KELDO_XVFB Xvfb)
if(KELDO_XVFB)
  keldo_add_test(window_session_test SOURCES window/window_session_test.cc
                 LINK keldo_window ${CMAKE_DL_LIBS} LABELS display TIMEOUT 120)
  target_include_directories(window_session_test PRIVATE ${CMAKE_SOURCE_DIR})
endif()

# End to end: the built tray program under Xvfb with a private bus and a stand-in tray host.
# XTest (libxtst-dev) gives the test a real pointer click.
pkg_check_modules(KELDO_XTST IMPORTED_TARGET x11 xtst)
find_program(KELDO_IMPORT import)
find_program(KELDO_NODE_FOR_WINDOW node)
if(KELDO_XVFB AND KELDO_XTST_FOUND AND KELDO_IMPORT AND KELDO_NODE_FOR_WINDOW
   AND TARGET Keldo_Node_Tray AND TARGET keldo_tray_testing)
  add_executable(window_test_xclick window/xclick.cc)
  target_link_libraries(window_test_xclick PRIVATE PkgConfig::KELDO_XTST keldo_warnings)
  set_target_properties(window_test_xclick PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  keldo_add_test(tray_window_e2e_test SOURCES window/tray_window_e2e_test.cc
                 LINK keldo_tray_testing LABELS display dbus process TIMEOUT 180)
  add_dependencies(tray_window_e2e_test Keldo_Node_Tray window_test_xclick)
  target_include_directories(tray_window_e2e_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(tray_window_e2e_test PRIVATE
    KELDO_TEST_TRAY="$<TARGET_FILE:Keldo_Node_Tray>"
    KELDO_TEST_XCLICK="$<TARGET_FILE:window_test_xclick>"
    KELDO_TEST_NODE="${KELDO_NODE_FOR_WINDOW}"
    KELDO_TEST_SOURCE="${CMAKE_SOURCE_DIR}"
    KELDO_TEST_SHOT_DIR="${CMAKE_BINARY_DIR}/tests/window-screenshots")
endif()
