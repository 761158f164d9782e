# The window, its tabs and the config editor: Dear ImGui (Debian's static libimgui with its SDL2
# and OpenGL3 backends and FreeType rendering) on SDL2.
set(OpenGL_GL_PREFERENCE GLVND)
find_package(OpenGL REQUIRED)
find_package(SDL2 REQUIRED)
find_package(Freetype REQUIRED)
find_package(Fontconfig REQUIRED)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)

# libimgui.a needs FreeType, SDL2 and GL after it on the link line; one INTERFACE target keeps
# them together (linked separately, the executable failed with "DSO missing from command line").
add_library(keldo_imgui INTERFACE)
target_link_libraries(keldo_imgui INTERFACE PkgConfig::IMGUI Freetype::Freetype
                      Fontconfig::Fontconfig SDL2::SDL2 OpenGL::GL ${CMAKE_DL_LIBS})

add_library(keldo_window STATIC
  config_form.cc
  config_tab.cc
  logs_tab.cc
  window.cc
  window_fonts.cc
  window_frame.cc
  window_tasks.cc
  window_ui.cc
)
target_include_directories(keldo_window PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(keldo_window
  PUBLIC keldo_config keldo_display_actions keldo_utils keldo_imgui Threads::Threads
  PRIVATE nlohmann_json::nlohmann_json keldo_warnings)

# Headless ImGui session for the window's tests and benchmarks; not part of the programs.
add_library(keldo_window_headless STATIC window_headless.cc)
target_link_libraries(keldo_window_headless PUBLIC keldo_window PRIVATE keldo_warnings)

keldo_add_test(config_form_test SOURCES config_form_test.cc LINK keldo_window)
keldo_add_test(logs_tab_test SOURCES logs_tab_test.cc LINK keldo_window_headless)
keldo_add_test(window_frame_test SOURCES window_frame_test.cc LINK keldo_window_headless)
