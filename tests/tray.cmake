# The built tray program, run from temporary installation layouts against a private session bus
# with a fake StatusNotifierWatcher, a recording stand-in for xdg-open and a JavaScript fixture on
# the real runtime.
find_package(sdbus-c++ 1.2 REQUIRED)
find_program(KELDO_NODE_RUNTIME node REQUIRED)
keldo_add_test(tray_program_test SOURCES tray/tray_program_test.cc
               LINK keldo_tray_testing keldo_weblog SDBusCpp::sdbus-c++ keldo_test_support
               LABELS dbus process TIMEOUT 120)
add_dependencies(tray_program_test Keldo_Node_Tray)
target_compile_definitions(tray_program_test PRIVATE
  KELDO_TEST_TRAY="$<TARGET_FILE:Keldo_Node_Tray>"
  KELDO_TEST_NODE="${KELDO_NODE_RUNTIME}"
  KELDO_TEST_TRAY_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tray/fixtures")
