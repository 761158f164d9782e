#pragma once
// The window's text faces: the desktop's default sans-serif font in regular and bold, found
// through fontconfig and baked with FreeType into the ImGui font atlas at every size the window
// uses (kTextSizes), scaled to the display. ImGui's own font is the last fallback.
//
// Ownership: WindowFonts keeps the font files' bytes, which the atlas reads while it builds; it
// must live as long as the atlas it filled. Threads: only the thread that owns the ImGui context.

#include <array>
#include <string>
#include <vector>

#include "display/window/window_theme.h"

struct ImFont;
struct ImFontAtlas;

namespace display {

struct SansFontFiles {
  std::string regular;
  std::string bold;
};

// Paths of "sans-serif" and "sans-serif:weight=bold"; empty where fontconfig finds no file.
SansFontFiles FindSansFontFiles();

class WindowFonts {
 public:
  // Adds every face to `atlas` and builds it. `pixels_per_sp` turns sp into the pixels the faces
  // are rasterised at. Falls back to ImGui's own font when the files are missing or unusable.
  void Load(ImFontAtlas* atlas, float pixels_per_sp);

  ImFont* Get(int sp, Weight weight) const;
  bool UsesFallback() const { return fallback_; }

 private:
  bool AddFaces(ImFontAtlas* atlas, float pixels_per_sp, const SansFontFiles& files);
  void AddFallbackFaces(ImFontAtlas* atlas, float pixels_per_sp);

  std::vector<char> regular_data_;
  std::vector<char> bold_data_;
  std::array<ImFont*, kTextSizes.size() * 2> faces_{};
  bool fallback_ = false;
};

}  // namespace display
