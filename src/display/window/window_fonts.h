#pragma once
// The window's text faces: the desktop's default sans-serif font in regular and bold, found
// through fontconfig and baked with FreeType into the ImGui font atlas at every size the window
// uses (kTextSizes), scaled to the display. ImGui's own font is the last fallback.
//
// The faces start with Latin, punctuation and (for log rows) Greek, Cyrillic, arrows and box
// drawing. Every other character is added when it is first drawn: the views report the texts
// they draw (Need), the atlas is then rebuilt before the next frame (NeedsRebuild, Rebuild) with
// those characters alone, each drawn from the primary face when it has it, else from the first
// of fontconfig's fallbacks for "sans-serif" that has it (monochrome scalable faces only: the
// toolkit tints glyphs with the text colour). Only the characters actually shown are baked, at
// the sizes they are shown at, so a screen of CJK text costs its glyphs, not the whole script.
// Characters beyond U+FFFF reach the atlas as the private-use stand-ins of widget_text.h and are
// drawn with the glyph they stand for.
//
// Ownership: WindowFonts keeps the primary font files' bytes, which the atlas reads while it
// builds, and a fontconfig font list while it lives; it must outlive the atlas it filled.
// Threads: only the thread that owns the ImGui context; Rebuild only outside NewFrame/Render,
// with the renderer's font texture released around it. Failures fall back to fewer glyphs.

#include <array>
#include <bitset>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "display/window/window_theme.h"

struct ImFont;
struct ImFontAtlas;

namespace display {

struct PendingGlyph;

struct SansFontFiles {
  std::string regular;
  std::string bold;
};

// Paths of "sans-serif" and "sans-serif:weight=bold"; empty where fontconfig finds no file.
SansFontFiles FindSansFontFiles();

class WindowFonts {
 public:
  WindowFonts();
  ~WindowFonts();
  WindowFonts(const WindowFonts&) = delete;
  WindowFonts& operator=(const WindowFonts&) = delete;

  // Adds every face to `atlas` and builds it. `pixels_per_sp` turns sp into the pixels the faces
  // are rasterised at. Falls back to ImGui's own font when the files are missing or unusable.
  void Load(ImFontAtlas* atlas, float pixels_per_sp);

  ImFont* Get(int sp, Weight weight) const;
  bool UsesFallback() const { return fallback_; }

  // Notes the characters of `widget_text` (a text made by ToWidgetText) that `font` lacks, so
  // that the next Rebuild adds them. Cheap for text it has seen before.
  void Need(ImFont* font, std::string_view widget_text);
  // True when Need found characters that are not in the atlas yet.
  bool NeedsRebuild() const { return dirty_; }
  // Builds the atlas given to Load again with every character needed so far, and makes the
  // current ImGui context's default font the new 16 sp face. The caller re-creates the
  // renderer's font texture afterwards (and releases the old one before).
  void Rebuild();

 private:
  struct Fallbacks;
  bool AddFaces(const SansFontFiles& files);
  void AddFallbackFaces();
  void AddExtraGlyphs(std::vector<PendingGlyph>& pending);
  int SlotOf(const ImFont* font) const;

  ImFontAtlas* atlas_ = nullptr;
  float pixels_per_sp_ = 1;
  SansFontFiles files_;
  std::vector<char> regular_data_;
  std::vector<char> bold_data_;
  bool real_bold_ = false;
  std::array<ImFont*, kTextSizes.size() * 2> faces_{};
  // Per face: characters (as drawn by ImGui, stand-ins included) baked or asked for, and the
  // ones added beyond the face's fixed ranges.
  std::array<std::unique_ptr<std::bitset<0x10000>>, kTextSizes.size() * 2> known_;
  std::array<std::vector<char32_t>, kTextSizes.size() * 2> extra_;
  std::unique_ptr<Fallbacks> fallbacks_;
  bool fallback_ = false;
  bool dirty_ = false;
};

}  // namespace display
