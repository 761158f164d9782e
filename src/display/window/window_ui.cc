/*
 * Turns theme colours into ImGui colours, measures text and draws buttons and text for the
 * window's tabs. Every drawn string passes through Ui::Shown, which notes its characters with
 * WindowFonts so the next frame can rebuild the atlas. A button is an InvisibleButton, which
 * handles the input, plus a filled rectangle and text on the window's draw list.
 */
#include "display/window/window_ui.h"

#include <algorithm>
#include <cfloat>

#include "display/window/widget_text.h"

namespace display {

ImU32 ToU32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Each channel is divided by 255, so 255 maps to 1.0 and 0 to 0.0.
ImVec4 ToVec4(Rgba c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

void Ui::Record(std::string_view name) const {
  if (rects == nullptr) return;
  (*rects)[std::string(name)] = ItemRect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
}

std::string Ui::Shown(ImFont* font, std::string_view text) const {
  std::string shown = ShownText(text);
  if (fonts != nullptr) fonts->Need(font, shown);
  return shown;
}

ImVec2 TextSize(ImFont* font, std::string_view text) {
  // This applies the same transform as drawing, so the measured size matches the text that is
  // drawn. The characters are not noted for the atlas here.
  const std::string shown = ShownText(text);
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, shown.data(),
                             shown.data() + shown.size());
}

ImVec2 ButtonSize(const Ui& ui, std::string_view label, const ButtonStyle& style) {
  const ImVec2 text = TextSize(ui.Font(style.text_sp, style.weight), label);
  const float inset = ui.Dp(style.inset_dp);
  // For example, a 40x14 label with an 8 dp inset at scale 1 gives a 56x30 button.
  return ImVec2(text.x + 2 * inset, text.y + 2 * inset);
}

Rgba Shade(Rgba c, float factor) {
  auto channel = [factor](std::uint8_t v) {
    // A factor of 1 or more moves the channel towards 255 by the fraction factor - 1, and a lower
    // factor scales it down. For 100: 1.12 gives 118 and 0.85 gives 85. Alpha is kept as it is.
    const float out = factor >= 1 ? v + (255 - v) * (factor - 1) : v * factor;
    return static_cast<std::uint8_t>(std::clamp(out, 0.f, 255.f));
  };
  return Rgba{channel(c.r), channel(c.g), channel(c.b), c.a};
}

bool DrawButton(const Ui& ui, std::string_view name, std::string_view label, ImVec2 pos,
                const ButtonStyle& style) {
  ImFont* font = ui.Font(style.text_sp, style.weight);
  const ImVec2 size = ButtonSize(ui, label, style);
  ImGui::SetCursorScreenPos(pos);
  // Every button uses the "##button" label, so the pushed name is what makes each id distinct; two
  // buttons with the same name collide.
  ImGui::PushID(name.data(), name.data() + name.size());
  const bool clicked = ImGui::InvisibleButton("##button", size);
  ImGui::PopID();
  Rgba background = style.background;
  // The active check comes first, so a held button shows darker even while it is hovered.
  if (ImGui::IsItemActive()) {
    background = Shade(background, 0.85f);
  } else if (ImGui::IsItemHovered()) {
    background = Shade(background, 1.12f);
  }
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 max(pos.x + size.x, pos.y + size.y);
  draw->AddRectFilled(pos, max, ToU32(background), ui.Dp(style.radius_dp));
  const float inset = ui.Dp(style.inset_dp);
  const std::string shown = ui.Shown(font, label);
  // The label sits at the inset from the top-left corner, matching the size that ButtonSize
  // computed, not centred.
  draw->AddText(font, font->FontSize, ImVec2(pos.x + inset, pos.y + inset), ToU32(style.text),
                shown.data(), shown.data() + shown.size());
  // Draw-list calls submit no items, so the last item here is still the button.
  ui.Record(name);
  return clicked;
}

void DrawText(const Ui& ui, ImVec2 pos, int sp, Weight weight, Rgba color, std::string_view text) {
  ImFont* font = ui.Font(sp, weight);
  const std::string shown = ui.Shown(font, text);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, pos, ToU32(color), shown.data(),
                                      shown.data() + shown.size());
}

}  // namespace display
