#pragma once
// Drawing helpers shared by the window's frame, the Configuration tab and the Logs tab: the
// frame's scale and fonts (Ui), buttons with the window's colours, paddings and corner radii,
// and a record of item rectangles by name so tests can find and click widgets.
//
// Threads: only the thread that owns the current ImGui context, inside NewFrame/Render.

#include <map>
#include <string>
#include <string_view>

#include <imgui.h>

#include "display/window/window_fonts.h"
#include "display/window/window_theme.h"

namespace display {

ImU32 ToU32(Rgba c);
ImVec4 ToVec4(Rgba c);

struct ItemRect {
  ImVec2 min;
  ImVec2 max;
  ImVec2 Center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
};

// Rectangles of the widgets drawn in the last frame, by name (the button text, or
// "text##suffix" where one text appears several times).
using ItemRects = std::map<std::string, ItemRect, std::less<>>;

// What every draw call needs: pixels per dp and sp, the faces, and optionally a record.
struct Ui {
  float scale = 1;  // pixels per dp (and per sp)
  WindowFonts* fonts = nullptr;
  ItemRects* rects = nullptr;

  float Dp(float dp) const { return dp * scale; }
  ImFont* Font(int sp, Weight weight = Weight::kRegular) const { return fonts->Get(sp, weight); }
  // Records the last submitted item under `name` when a record is kept.
  void Record(std::string_view name) const;
  // `text` as the toolkit can draw it (widget_text.h), its characters noted for `font`.
  std::string Shown(ImFont* font, std::string_view text) const;
};

struct ButtonStyle {
  int text_sp = 12;
  Weight weight = Weight::kRegular;
  Rgba text = TextColor;
  Rgba background = SurfaceColor;
  float radius_dp = 6;
  float inset_dp = 8;  // between the edge and the label, all four sides
};

// Size of `text` drawn in `font`, characters beyond the toolkit's reach included.
ImVec2 TextSize(ImFont* font, std::string_view text);
// Press feedback: `factor` above 1 lightens (under the pointer), below 1 darkens (held).
Rgba Shade(Rgba c, float factor);
ImVec2 ButtonSize(const Ui& ui, std::string_view label, const ButtonStyle& style);
// Draws a button at `pos` (screen coordinates); true on the frame its click is released.
// `name` identifies it (ImGui id and record name); the label is what it shows.
bool DrawButton(const Ui& ui, std::string_view name, std::string_view label, ImVec2 pos,
                const ButtonStyle& style);
// Draws text with its top-left corner at `pos`.
void DrawText(const Ui& ui, ImVec2 pos, int sp, Weight weight, Rgba color, std::string_view text);

}  // namespace display
