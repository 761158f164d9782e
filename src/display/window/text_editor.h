#pragma once
// A single-line editor of exact bytes over the toolkit's input box: the toolkit edits a C string
// of the text (widget_text.h says what it cannot hold), and the value is written back only on a
// frame the user edited it, so focusing, copying or showing a value leaves its bytes alone.
//
// Threads: the thread that owns the current ImGui context, inside NewFrame/Render.

#include <string>

#include <imgui.h>

#include "display/window/window_ui.h"

namespace display {

// A single-line text editor's state. `text` is the value, exact bytes. The view hands the
// toolkit `widget` (the text without NUL bytes, which a C string cannot hold) and writes `text`
// back only on a frame the user edited it, so an untouched editor gives back exactly the bytes
// last set.
struct TextEditor {
  std::string text;
  std::string widget;       // the toolkit's buffer
  std::string widget_from;  // the `text` that `widget` was made from
  bool widget_made = false;
};

// The one way the window edits text: an input box with the current font, `id` its ImGui id,
// `hint` shown while empty (may be null), `flags` the toolkit's (ReadOnly keeps `text` as is).
void ExactInputText(const Ui& ui, const char* id, const char* hint, TextEditor& editor,
                    ImGuiInputTextFlags flags);

}  // namespace display
