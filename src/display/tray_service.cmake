# The tray icon and its menu over D-Bus (StatusNotifierItem + dbusmenu), and .ico decoding.
find_package(sdbus-c++ 1.2 REQUIRED)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
# Tests elsewhere in the tree talk to the tray over the bus as hosts do, so they name it too.
set_target_properties(SDBusCpp::sdbus-c++ PROPERTIES IMPORTED_GLOBAL TRUE)

add_library(keldo_ico STATIC ico_decode.cc)
target_include_directories(keldo_ico PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(keldo_ico PUBLIC keldo_utils PRIVATE PkgConfig::STB keldo_warnings)

add_library(keldo_tray_service STATIC
  sni_tray_service.cc
  sni_item.cc
  sni_registration.cc
  sni_click_queue.cc
  sni_text.cc
  dbusmenu_server.cc
)
target_include_directories(keldo_tray_service PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(keldo_tray_service
  PUBLIC keldo_utils keldo_ico
  PRIVATE SDBusCpp::sdbus-c++ Threads::Threads keldo_warnings)

if(KELDO_BUILD_TESTS)
  # A private bus and a fake StatusNotifierWatcher for any test that needs a tray host.
  add_library(keldo_tray_testing STATIC
    testing/private_bus.cc
    testing/bus_loop_thread.cc
    testing/fake_watcher.cc
  )
  target_include_directories(keldo_tray_testing PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(keldo_tray_testing
    PUBLIC keldo_utils SDBusCpp::sdbus-c++ Threads::Threads
    PRIVATE keldo_warnings)

  keldo_add_test(ico_decode_test SOURCES ico_decode_test.cc LINK keldo_ico PkgConfig::STB)
  keldo_add_test(tray_service_units_test SOURCES sni_text_test.cc sni_click_queue_test.cc
                 LINK keldo_tray_service)
  keldo_add_test(tray_service_test SOURCES tray_service_test.cc
                 LINK keldo_tray_service keldo_tray_testing SDBusCpp::sdbus-c++
                 LABELS dbus TIMEOUT 180)
endif()

# Coverage-guided fuzzing of the .ico reader; needs clang's libFuzzer (scripts/fuzz-ico.sh).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(keldo_ico_fuzz ico_fuzz.cc ico_decode.cc)
  target_include_directories(keldo_ico_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(keldo_ico_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(keldo_ico_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(keldo_ico_fuzz PRIVATE keldo_utils PkgConfig::STB keldo_warnings)
endif()
