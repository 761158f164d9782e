#pragma once
// Where an input method's candidate window belongs: under the caret of the text field being
// edited. The toolkit notes the caret of the field it draws; the window hands it to SDL (which
// tells ibus, fcitx or the compositor's text-input) after each frame in which it moved.
//
// Threads: the thread that owns the current ImGui context, after ImGui::Render.

#include <optional>

namespace display {

// The caret's line in window coordinates: its left edge, the line's top and height.
struct CaretRect {
  int x = 0, y = 0, w = 1, h = 0;
  bool operator==(const CaretRect&) const = default;
};

// The caret of the text field active in the frame just drawn; nothing while no field is edited
// (or the active one is read-only).
std::optional<CaretRect> InputMethodCaret();

}  // namespace display
