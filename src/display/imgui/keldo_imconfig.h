// Build configuration of Dear ImGui for the window, given to every file that includes imgui.h
// (IMGUI_USER_CONFIG, set by this folder's CMakeLists.txt). Debian's binary library keeps 16-bit
// characters, which turn anything above U+FFFF (emoji, rarer CJK) into U+FFFD inside an edit
// buffer; the window's text fields must hold every character a config value can carry.
#pragma once

#define IMGUI_USE_WCHAR32
