# The built launcher, run from temporary installation layouts with JavaScript fixtures on the
# real runtime (and, for one test, a probe standing in for the runtime).
find_program(KELDO_NODE_RUNTIME node REQUIRED)
add_executable(launcher_probe_runtime launcher/probe_runtime.cc)
target_link_libraries(launcher_probe_runtime PRIVATE keldo_warnings)
set_target_properties(launcher_probe_runtime PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

keldo_add_test(launcher_test SOURCES launcher/launcher_test.cc LINK keldo_utils
               keldo_test_support LABELS process TIMEOUT 90)
add_dependencies(launcher_test launcher launcher_probe_runtime)
target_compile_definitions(launcher_test PRIVATE
  KELDO_TEST_LAUNCHER="$<TARGET_FILE:launcher>"
  KELDO_TEST_PROBE="$<TARGET_FILE:launcher_probe_runtime>"
  KELDO_TEST_NODE="${KELDO_NODE_RUNTIME}"
  KELDO_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
  KELDO_TEST_APP_VERSION="${KELDO_APP_VERSION}")
