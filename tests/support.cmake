# Test support shared by the tests that run built programs: spawning a program and collecting
# its output line by line.
add_library(keldo_test_support STATIC support/running_program.cc)
target_link_libraries(keldo_test_support PUBLIC keldo_utils GTest::gtest PRIVATE keldo_warnings)
target_include_directories(keldo_test_support PUBLIC ${CMAKE_SOURCE_DIR})
