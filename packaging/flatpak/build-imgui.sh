#!/bin/sh
# Builds Dear ImGui with its SDL2 and OpenGL3 backends and FreeType rendering into one static
# library with a pkg-config file, the way the distribution package ships it.
set -eu
prefix=$1
flags="-O2 -fPIC -DIMGUI_ENABLE_FREETYPE $(pkg-config --cflags sdl2 freetype2)"
mkdir -p obj
for f in imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp \
         misc/cpp/imgui_stdlib.cpp misc/freetype/imgui_freetype.cpp \
         backends/imgui_impl_sdl.cpp backends/imgui_impl_opengl3.cpp; do
  c++ $flags -I. -c "$f" -o "obj/$(basename "$f" .cpp).o"
done
ar rcs libimgui.a obj/*.o
install -Dm644 libimgui.a "$prefix/lib/libimgui.a"
mkdir -p "$prefix/include/imgui/backends" "$prefix/include/imgui/misc/cpp" "$prefix/include/imgui/misc/freetype"
cp imgui*.h imconfig.h imstb*.h "$prefix/include/imgui/"
cp backends/imgui_impl_sdl.h backends/imgui_impl_sdlrenderer.h backends/imgui_impl_opengl3*.h "$prefix/include/imgui/backends/"
cp misc/cpp/imgui_stdlib.h "$prefix/include/imgui/misc/cpp/"
cp misc/freetype/imgui_freetype.h "$prefix/include/imgui/misc/freetype/"
cat > "$prefix/lib/pkgconfig/imgui.pc" <<PC
prefix=$prefix
Name: imgui
Description: Dear ImGui
Version: 1.86
Cflags: -I\${prefix}/include/imgui -DIMGUI_ENABLE_FREETYPE
Libs: -L\${prefix}/lib -limgui
Requires: sdl2 freetype2
PC
