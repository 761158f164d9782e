#pragma once
// The window's text faces: the desktop's default sans-serif font in regular and bold, found
// through fontconfig and baked with FreeType into the ImGui font atlas at every size the window
// uses (kTextSizes), scaled to the display. ImGui's own font is the last fallback.
//
// The faces start with Latin, punctuation and (for log rows) Greek, Cyrillic, arrows and box
// drawing. Every other character is added when it is first drawn: the views report the texts
// they draw (Need), and before the next frame (NeedsRebuild, Rebuild) each new character is
// rendered with FreeType, from the primary face when it has it, else from the first of
// fontconfig's fallbacks for "sans-serif" that has it (monochrome scalable faces only: the
// toolkit tints glyphs with the text colour), and placed in a pool of the atlas texture kept
// free for them. Only the characters actually shown are added, at the sizes they are shown at,
// so a screen of CJK text costs its glyphs, not the whole script; and adding them does not bake
// the primary faces again (only a full pool does, with a larger pool). Characters beyond U+FFFF
// (emoji) are added like any other; the toolkit holds 32-bit characters.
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
#include <unordered_set>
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
  WindowFonts();
  ~WindowFonts();
  WindowFonts(const WindowFonts&) = delete;
  WindowFonts& operator=(const WindowFonts&) = delete;

  // Adds every face to `atlas` and builds it. `pixels_per_sp` turns sp into the pixels the faces
  // are rasterised at. Falls back to ImGui's own font when the files are missing or unusable.
  void Load(ImFontAtlas* atlas, float pixels_per_sp);

  ImFont* Get(int sp, Weight weight) const;
  bool UsesFallback() const { return fallback_; }

  // Notes the characters of `text` (UTF-8 as drawn, widget_text.h) that `font` lacks, so that
  // the next Rebuild adds them. Cheap for text it has seen before.
  void Need(ImFont* font, std::string_view text);
  // True when Need found characters that are not in the atlas yet.
  bool NeedsRebuild() const { return dirty_; }
  // Adds every character needed so far to the atlas given to Load (a full new build only when
  // the pool is full; then the current ImGui context's default font becomes the new 16 sp
  // face). The atlas's pixels change: the caller re-creates the renderer's font texture
  // afterwards (and releases the old one before).
  void Rebuild();

 private:
  struct Fallbacks;
  struct FreeTypeFaces;
  // A character rendered for a face, kept so a new layout of the atlas needs no FreeType.
  struct ExtraGlyph {
    char32_t code = 0;
    int width = 0, height = 0;
    float advance = 0, offset_x = 0, offset_y = 0;
    std::vector<unsigned char> pixels;  // width * height coverage values; empty: blank
    bool placed = false;
  };
  bool Build(int pool_height);
  bool AddFaces(const SansFontFiles& files);
  void AddFallbackFaces();
  void RenderNewGlyphs();
  // Places every glyph not yet placed in the pool; false when the pool is full.
  bool PlaceGlyphs();
  int SlotOf(const ImFont* font) const;

  ImFontAtlas* atlas_ = nullptr;
  float pixels_per_sp_ = 1;
  SansFontFiles files_;
  std::vector<char> regular_data_;
  std::vector<char> bold_data_;
  bool real_bold_ = false;
  std::array<ImFont*, kTextSizes.size() * 2> faces_{};
  // Per face: characters baked or asked for (a bit each in the Basic Multilingual Plane, a set
  // for the few beyond it, mostly emoji), those asked for and not rendered yet, and those
  // rendered.
  std::array<std::unique_ptr<std::bitset<0x10000>>, kTextSizes.size() * 2> known_;
  std::array<std::unordered_set<char32_t>, kTextSizes.size() * 2> known_beyond_;
  std::array<std::vector<char32_t>, kTextSizes.size() * 2> wanted_;
  std::array<std::vector<ExtraGlyph>, kTextSizes.size() * 2> extra_;
  std::unique_ptr<Fallbacks> fallbacks_;
  std::unique_ptr<FreeTypeFaces> freetype_;
  // The pool: an atlas rectangle filled shelf by shelf.
  int pool_rect_ = -1;
  int pool_height_ = 0;
  int shelf_x_ = 0, shelf_y_ = 0, shelf_h_ = 0;
  bool fallback_ = false;
  bool dirty_ = false;
};

}  // namespace display
