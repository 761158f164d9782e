# One tray program per module and data root (a well-known name on the session bus).
find_package(sdbus-c++ 1.2 REQUIRED)
add_library(keldo_single_instance STATIC single_instance.cc)
target_include_directories(keldo_single_instance PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(keldo_single_instance PUBLIC SDBusCpp::sdbus-c++ PRIVATE keldo_warnings)
keldo_add_test(single_instance_test SOURCES single_instance_test.cc LINK keldo_single_instance
               LABELS dbus)
