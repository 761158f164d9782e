#include "display/window/input_method.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

namespace display {

std::optional<CaretRect> InputMethodCaret() {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr || g->ActiveId == 0 || g->InputTextState.ID != g->ActiveId) return std::nullopt;
  // Each frame starts the toolkit's note at (1, 1), the top-left corner; an editable field
  // moves it to its caret (one pixel left of it, at the top of the caret's line) when drawn.
  const ImVec2 pos = g->PlatformImePos;
  if (pos.x == 1.f && pos.y == 1.f) return std::nullopt;
  const ImFont* font = g->IO.FontDefault;
  const float line = font != nullptr ? font->FontSize * g->IO.FontGlobalScale : g->FontSize;
  return CaretRect{static_cast<int>(std::lround(pos.x)), static_cast<int>(std::lround(pos.y)), 1,
                   static_cast<int>(std::lround(line))};
}

}  // namespace display
