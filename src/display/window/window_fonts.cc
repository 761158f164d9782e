#include "display/window/window_fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "display/window/widget_text.h"

namespace display {

namespace {

// Latin-1 and Latin Extended-A, general punctuation (the mask's bullet among it) and the
// replacement character.
constexpr ImWchar kUiRanges[] = {0x0020, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0xFFFD, 0xFFFD, 0};
// Log rows also meet Greek, Cyrillic, arrows and box drawing from the module's output.
constexpr ImWchar kLogRanges[] = {0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF,
                                  0x2000, 0x206F, 0x20AC, 0x20AC, 0x2190, 0x21FF,
                                  0x2500, 0x259F, 0xFFFD, 0xFFFD, 0};
constexpr int kLogTextSp = 12;
// Characters added to one face beyond its fixed ranges, at most; later ones show as U+FFFD.
constexpr std::size_t kMaxExtraPerFace = 8192;

std::string MatchFile(FcConfig* config, const char* pattern_text) {
  std::string path;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (pattern == nullptr) return path;
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  if (match != nullptr) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
      path = reinterpret_cast<const char*>(file);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return path;
}

bool ReadFile(const std::string& path, std::vector<char>& out) {
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !out.empty();
}

std::size_t Slot(std::size_t size_index, Weight weight) {
  return size_index * 2 + (weight == Weight::kBold ? 1 : 0);
}

float PixelSize(int sp, float pixels_per_sp) { return std::round(sp * pixels_per_sp); }

const ImWchar* RangesOf(std::size_t slot) {
  return kTextSizes[slot / 2] == kLogTextSp && slot % 2 == 0 ? kLogRanges : kUiRanges;
}

long CeilPixels(FT_Pos v) { return (v + 63) >> 6; }

}  // namespace

// fontconfig's fallback list for "sans-serif": the faces in the order fontconfig prefers them,
// trimmed to those that add characters. Made on first need, kept while the window lives.
struct WindowFonts::Fallbacks {
  struct Face {
    std::string file;
    int index = 0;
    FcCharSet* chars = nullptr;  // owned by `sorted`
  };
  FcConfig* config = nullptr;
  FcFontSet* sorted = nullptr;
  std::vector<Face> faces;

  Fallbacks() {
    config = FcInitLoadConfigAndFonts();
    if (config == nullptr) return;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    if (pattern == nullptr) return;
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    sorted = FcFontSort(config, pattern, FcTrue, nullptr, &result);
    FcPatternDestroy(pattern);
    if (sorted == nullptr) return;
    for (int i = 0; i < sorted->nfont; ++i) {
      FcPattern* font = sorted->fonts[i];
      FcChar8* file = nullptr;
      FcCharSet* chars = nullptr;
      FcBool scalable = FcFalse, color = FcFalse;
      int index = 0;
      if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr ||
          FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) != FcResultMatch) {
        continue;
      }
      FcPatternGetBool(font, FC_SCALABLE, 0, &scalable);
      FcPatternGetBool(font, FC_COLOR, 0, &color);
      FcPatternGetInteger(font, FC_INDEX, 0, &index);
      // Colour bitmap faces have fixed sizes and colours of their own; the atlas tints glyphs.
      if (!scalable || color) continue;
      faces.push_back({reinterpret_cast<const char*>(file), index, chars});
    }
  }
  ~Fallbacks() {
    if (sorted != nullptr) FcFontSetDestroy(sorted);
    if (config != nullptr) FcConfigDestroy(config);
  }
  Fallbacks(const Fallbacks&) = delete;
  Fallbacks& operator=(const Fallbacks&) = delete;

  const Face* For(char32_t c) const {
    for (const Face& face : faces) {
      if (FcCharSetHasChar(face.chars, c)) return &face;
    }
    return nullptr;
  }
};

// One glyph rendered for the atlas, waiting for its place in the texture.
struct PendingGlyph {
  int rect = -1;
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // width * height coverage values
};

SansFontFiles FindSansFontFiles() {
  SansFontFiles files;
  // A configuration of our own, released after the two look-ups: nothing of fontconfig stays
  // behind between windows.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return files;
  files.regular = MatchFile(config, "sans-serif");
  files.bold = MatchFile(config, "sans-serif:weight=bold");
  FcConfigDestroy(config);
  return files;
}

WindowFonts::WindowFonts() = default;
WindowFonts::~WindowFonts() = default;

void WindowFonts::Load(ImFontAtlas* atlas, float pixels_per_sp) {
  atlas_ = atlas;
  pixels_per_sp_ = pixels_per_sp;
  files_ = FindSansFontFiles();
  regular_data_.clear();
  bold_data_.clear();
  for (std::size_t slot = 0; slot < faces_.size(); ++slot) {
    known_[slot] = std::make_unique<std::bitset<0x10000>>();
    for (const ImWchar* r = RangesOf(slot); r[0] != 0; r += 2) {
      for (unsigned c = r[0]; c <= r[1]; ++c) known_[slot]->set(c);
    }
    extra_[slot].clear();
  }
  dirty_ = false;
  Rebuild();
}

void WindowFonts::Rebuild() {
  ImFontAtlas* atlas = atlas_;
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  dirty_ = false;
  fallback_ = false;
  bool built = false;
  if (AddFaces(files_)) {
    std::vector<PendingGlyph> pending;
    AddExtraGlyphs(pending);
    built = atlas->Build();
    if (built) {
      // The builder leaves coverage in the alpha texture unless a face had colour glyphs.
      unsigned char* alpha = atlas->TexPixelsAlpha8;
      for (const PendingGlyph& g : pending) {
        if (alpha == nullptr || g.pixels.empty()) continue;
        const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(g.rect);
        for (int y = 0; y < g.height; ++y) {
          std::memcpy(alpha + static_cast<std::size_t>(r->Y + y) * atlas->TexWidth + r->X,
                      g.pixels.data() + static_cast<std::size_t>(y) * g.width,
                      static_cast<std::size_t>(g.width));
        }
      }
    } else {
      // Too many glyphs or a face FreeType refused: the fixed ranges alone.
      atlas->Clear();
      built = AddFaces(files_) && atlas->Build();
    }
  }
  if (!built) {
    // A file fontconfig named but FreeType cannot use: start over with ImGui's own font.
    atlas->Clear();
    fallback_ = true;
    AddFallbackFaces();
    atlas->Build();
  }
  if (ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().Fonts == atlas) {
    ImGui::GetIO().FontDefault = Get(16, Weight::kRegular);
  }
}

bool WindowFonts::AddFaces(const SansFontFiles& files) {
  if (regular_data_.empty() && !ReadFile(files.regular, regular_data_)) return false;
  // No bold face: the regular one, emboldened by FreeType.
  if (bold_data_.empty()) real_bold_ = ReadFile(files.bold, bold_data_);
  for (std::size_t i = 0; i < kTextSizes.size(); ++i) {
    for (Weight weight : {Weight::kRegular, Weight::kBold}) {
      std::vector<char>& data = weight == Weight::kBold && real_bold_ ? bold_data_ : regular_data_;
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;  // the bytes stay in this object, shared by every size
      if (weight == Weight::kBold && !real_bold_) {
        cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_Bold;
      }
      const std::size_t slot = Slot(i, weight);
      faces_[slot] = atlas_->AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()),
                                                  PixelSize(kTextSizes[i], pixels_per_sp_), &cfg,
                                                  RangesOf(slot));
      if (faces_[slot] == nullptr) return false;
    }
  }
  return true;
}

// Renders each needed character with FreeType at its face's size, the primary face first and
// fontconfig's fallbacks after, and reserves an atlas rectangle for it registered as a glyph of
// that face. The baseline and em size follow the primary face as ImGui's builder sizes it, so a
// fallback glyph sits on the same line at the same scale.
void WindowFonts::AddExtraGlyphs(std::vector<PendingGlyph>& pending) {
  bool any = false;
  for (const auto& extra : extra_) any = any || !extra.empty();
  if (!any) return;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return;
  std::map<std::pair<std::string, int>, FT_Face> opened;
  auto open = [&](const std::string& file, int index) -> FT_Face {
    auto key = std::make_pair(file, index);
    if (auto it = opened.find(key); it != opened.end()) return it->second;
    FT_Face face = nullptr;
    if (FT_New_Face(library, file.c_str(), index, &face) != 0) face = nullptr;
    opened.emplace(key, face);
    return face;
  };
  FT_Face primary[2] = {nullptr, nullptr};
  FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(regular_data_.data()),
                     static_cast<FT_Long>(regular_data_.size()), 0, &primary[0]);
  const std::vector<char>& bold = real_bold_ ? bold_data_ : regular_data_;
  FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bold.data()),
                     static_cast<FT_Long>(bold.size()), 0, &primary[1]);

  for (std::size_t slot = 0; slot < faces_.size(); ++slot) {
    if (extra_[slot].empty()) continue;
    const bool is_bold = slot % 2 == 1;
    FT_Face main = primary[is_bold ? 1 : 0];
    if (main == nullptr) continue;
    const float pixels = PixelSize(kTextSizes[slot / 2], pixels_per_sp_);
    FT_Size_RequestRec real{FT_SIZE_REQUEST_TYPE_REAL_DIM, 0, static_cast<FT_Long>(pixels * 64), 0,
                            0};
    if (FT_Request_Size(main, &real) != 0) continue;
    const long ascender = CeilPixels(main->size->metrics.ascender);
    const FT_Long em = FT_MulFix(main->units_per_EM, main->size->metrics.y_scale);
    for (char32_t code : extra_[slot]) {
      const char32_t wanted = GlyphFor(code);
      FT_Face face = nullptr;
      if (FT_Get_Char_Index(main, wanted) != 0) {
        face = main;
      } else {
        if (!fallbacks_) fallbacks_ = std::make_unique<Fallbacks>();
        if (const Fallbacks::Face* f = fallbacks_->For(wanted)) face = open(f->file, f->index);
        if (face == nullptr) continue;  // no font has it: ImGui's fallback glyph
        FT_Size_RequestRec nominal{FT_SIZE_REQUEST_TYPE_NOMINAL, 0, em, 0, 0};
        if (FT_Request_Size(face, &nominal) != 0) continue;
      }
      const FT_UInt index = FT_Get_Char_Index(face, wanted);
      if (FT_Load_Glyph(face, index, FT_LOAD_TARGET_LIGHT) != 0) continue;
      FT_GlyphSlot glyph = face->glyph;
      if (is_bold && face != main) FT_GlyphSlot_Embolden(glyph);
      if (FT_Render_Glyph(glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
      const FT_Bitmap& bitmap = glyph->bitmap;
      PendingGlyph g;
      g.width = static_cast<int>(bitmap.width);
      g.height = static_cast<int>(bitmap.rows);
      if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && g.width > 0 && g.height > 0) {
        g.pixels.resize(static_cast<std::size_t>(g.width) * g.height);
        for (int y = 0; y < g.height; ++y) {
          std::memcpy(g.pixels.data() + static_cast<std::size_t>(y) * g.width,
                      bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch,
                      static_cast<std::size_t>(g.width));
        }
      } else {
        g.width = g.height = 1;  // blank (a space) or a bitmap kind we do not copy
      }
      const float advance = static_cast<float>(CeilPixels(glyph->advance.x));
      const ImVec2 offset(static_cast<float>(glyph->bitmap_left),
                          static_cast<float>(ascender - glyph->bitmap_top));
      g.rect = atlas_->AddCustomRectFontGlyph(faces_[slot], static_cast<ImWchar>(code), g.width,
                                              g.height, advance, offset);
      pending.push_back(std::move(g));
    }
  }
  for (auto& [key, face] : opened) {
    if (face != nullptr) FT_Done_Face(face);
  }
  for (FT_Face face : primary) {
    if (face != nullptr) FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
}

void WindowFonts::AddFallbackFaces() {
  for (std::size_t i = 0; i < kTextSizes.size(); ++i) {
    ImFontConfig cfg;
    cfg.SizePixels = PixelSize(kTextSizes[i], pixels_per_sp_);
    ImFont* font = atlas_->AddFontDefault(&cfg);
    faces_[Slot(i, Weight::kRegular)] = font;
    faces_[Slot(i, Weight::kBold)] = font;
  }
}

ImFont* WindowFonts::Get(int sp, Weight weight) const {
  std::size_t best = 0;
  for (std::size_t i = 0; i < kTextSizes.size(); ++i) {
    if (std::abs(kTextSizes[i] - sp) < std::abs(kTextSizes[best] - sp)) best = i;
  }
  return faces_[Slot(best, weight)];
}

int WindowFonts::SlotOf(const ImFont* font) const {
  for (std::size_t slot = 0; slot < faces_.size(); ++slot) {
    if (faces_[slot] == font) return static_cast<int>(slot);
  }
  return -1;
}

void WindowFonts::Need(ImFont* font, std::string_view widget_text) {
  if (fallback_) return;  // ImGui's own font: nothing to add
  const int slot = SlotOf(font);
  if (slot < 0) return;
  std::bitset<0x10000>& known = *known_[static_cast<std::size_t>(slot)];
  std::vector<char32_t>& extra = extra_[static_cast<std::size_t>(slot)];
  for (std::size_t i = 0; i < widget_text.size();) {
    const auto byte = static_cast<unsigned char>(widget_text[i]);
    if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII is always baked
      ++i;
      continue;
    }
    const char32_t c = NextCodePoint(widget_text, i);
    if (c > 0xFFFF || known.test(c)) continue;
    known.set(c);
    if (extra.size() >= kMaxExtraPerFace) continue;
    extra.push_back(c);
    dirty_ = true;
  }
}

}  // namespace display
