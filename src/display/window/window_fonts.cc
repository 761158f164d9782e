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
#include <map>
#include <utility>

#include "display/window/widget_text.h"
#include "utils/base/file_ops.h"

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
// The atlas is this wide; its pool for added glyphs starts this high and doubles when full, up
// to the largest height below (some 4 MiB of alpha, thousands of glyphs).
constexpr int kAtlasWidth = 1024;
constexpr int kPoolWidth = kAtlasWidth - 8;
constexpr int kFirstPoolHeight = 64;
constexpr int kMaxPoolHeight = 4096;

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

// Far above the largest font collections a system ships (CJK collections are tens of MiB).
constexpr std::size_t kMaxFontFileBytes = std::size_t{256} << 20;

bool ReadFile(const std::string& path, std::vector<char>& out) {
  if (path.empty()) return false;
  utils::Result<std::string> bytes = utils::ReadWholeFile(path, kMaxFontFileBytes);
  if (!bytes || bytes->empty()) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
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

// FreeType and the faces glyphs were rendered from, kept open while the window lives so that a
// new character costs its rendering alone. Faces opened from files are mapped, not read: only
// the pages of the glyphs used become resident.
struct WindowFonts::FreeTypeFaces {
  FT_Library library = nullptr;
  FT_Face primary[2] = {nullptr, nullptr};  // regular, bold: the bytes WindowFonts keeps
  std::map<std::pair<std::string, int>, FT_Face> opened;

  FreeTypeFaces(const std::vector<char>& regular, const std::vector<char>& bold) {
    if (FT_Init_FreeType(&library) != 0) {
      library = nullptr;
      return;
    }
    FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(regular.data()),
                       static_cast<FT_Long>(regular.size()), 0, &primary[0]);
    FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bold.data()),
                       static_cast<FT_Long>(bold.size()), 0, &primary[1]);
  }
  ~FreeTypeFaces() {
    for (auto& [key, face] : opened) {
      if (face != nullptr) FT_Done_Face(face);
    }
    for (FT_Face face : primary) {
      if (face != nullptr) FT_Done_Face(face);
    }
    if (library != nullptr) FT_Done_FreeType(library);
  }
  FreeTypeFaces(const FreeTypeFaces&) = delete;
  FreeTypeFaces& operator=(const FreeTypeFaces&) = delete;

  FT_Face Open(const std::string& file, int index) {
    auto key = std::make_pair(file, index);
    if (auto it = opened.find(key); it != opened.end()) return it->second;
    FT_Face face = nullptr;
    if (FT_New_Face(library, file.c_str(), index, &face) != 0) face = nullptr;
    opened.emplace(key, face);
    return face;
  }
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
  freetype_.reset();  // its primary faces read the bytes about to be replaced
  regular_data_.clear();
  bold_data_.clear();
  for (std::size_t slot = 0; slot < faces_.size(); ++slot) {
    known_[slot] = std::make_unique<std::bitset<0x10000>>();
    // Control characters have no glyph to add (ImGui draws a tab as spaces, skips a return).
    for (unsigned c = 0; c < 0x20; ++c) known_[slot]->set(c);
    for (const ImWchar* r = RangesOf(slot); r[0] != 0; r += 2) {
      for (unsigned c = r[0]; c <= r[1]; ++c) known_[slot]->set(c);
    }
    known_beyond_[slot].clear();
    wanted_[slot].clear();
    extra_[slot].clear();
  }
  dirty_ = false;
  Build(kFirstPoolHeight);
}

bool WindowFonts::Build(int pool_height) {
  ImFontAtlas* atlas = atlas_;
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  atlas->TexDesiredWidth = kAtlasWidth;
  // The texture as high as its content: a grown pool must not double it to a power of two.
  atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  fallback_ = false;
  pool_rect_ = -1;
  bool built = false;
  if (AddFaces(files_)) {
    pool_rect_ = atlas->AddCustomRectRegular(kPoolWidth, pool_height);
    pool_height_ = pool_height;
    built = atlas->Build();
  }
  if (!built) {
    // A file fontconfig named but FreeType cannot use: start over with ImGui's own font.
    atlas->Clear();
    fallback_ = true;
    pool_rect_ = -1;
    AddFallbackFaces();
    atlas->Build();
  }
  shelf_x_ = shelf_y_ = shelf_h_ = 0;
  for (auto& glyphs : extra_) {
    for (ExtraGlyph& g : glyphs) g.placed = false;
  }
  if (ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().Fonts == atlas) {
    ImGui::GetIO().FontDefault = Get(16, Weight::kRegular);
  }
  return built;
}

void WindowFonts::Rebuild() {
  dirty_ = false;
  if (fallback_) return;
  RenderNewGlyphs();
  // A full pool: a new build with a pool twice as high, every glyph placed again.
  while (!PlaceGlyphs()) {
    if (pool_height_ * 2 > kMaxPoolHeight) break;  // the rest show as U+FFFD
    if (!Build(pool_height_ * 2)) return;
  }
}

bool WindowFonts::PlaceGlyphs() {
  if (pool_rect_ < 0) return true;
  ImFontAtlas* atlas = atlas_;
  unsigned char* alpha = atlas->TexPixelsAlpha8;
  unsigned int* rgba = atlas->TexPixelsRGBA32;
  const ImFontAtlasCustomRect* pool = atlas->GetCustomRectByIndex(pool_rect_);
  const float u_scale = 1.f / static_cast<float>(atlas->TexWidth);
  const float v_scale = 1.f / static_cast<float>(atlas->TexHeight);
  bool all = true;
  for (std::size_t slot = 0; slot < faces_.size(); ++slot) {
    bool added = false;
    for (ExtraGlyph& g : extra_[slot]) {
      if (g.placed) continue;
      int x = 0, y = 0;
      if (!g.pixels.empty()) {
        if (shelf_x_ + g.width + 1 > kPoolWidth) {  // next shelf
          shelf_x_ = 0;
          shelf_y_ += shelf_h_ + 1;
          shelf_h_ = 0;
        }
        if (g.width + 1 > kPoolWidth || shelf_y_ + g.height + 1 > pool_height_) {
          all = false;
          continue;
        }
        x = pool->X + shelf_x_;
        y = pool->Y + shelf_y_;
        shelf_x_ += g.width + 1;
        shelf_h_ = std::max(shelf_h_, g.height);
        for (int row = 0; row < g.height; ++row) {
          const std::size_t at = static_cast<std::size_t>(y + row) * atlas->TexWidth + x;
          const unsigned char* src = g.pixels.data() + static_cast<std::size_t>(row) * g.width;
          if (alpha != nullptr) std::memcpy(alpha + at, src, static_cast<std::size_t>(g.width));
          if (rgba != nullptr) {
            for (int col = 0; col < g.width; ++col)
              rgba[at + col] = IM_COL32(255, 255, 255, src[col]);
          }
        }
      }
      const int w = g.pixels.empty() ? 0 : g.width;
      const int h = g.pixels.empty() ? 0 : g.height;
      faces_[slot]->AddGlyph(nullptr, static_cast<ImWchar>(g.code), g.offset_x, g.offset_y,
                             g.offset_x + w, g.offset_y + h, x * u_scale, y * v_scale,
                             (x + w) * u_scale, (y + h) * v_scale, g.advance);
      g.placed = true;
      added = true;
    }
    if (added) faces_[slot]->BuildLookupTable();
  }
  return all;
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

// Renders each newly needed character with FreeType at its face's size, the primary face first
// and fontconfig's fallbacks after. The baseline and em size follow the primary face as ImGui's
// builder sizes it, so a fallback glyph sits on the same line at the same scale.
void WindowFonts::RenderNewGlyphs() {
  bool any = false;
  for (const auto& wanted : wanted_) any = any || !wanted.empty();
  if (!any) return;
  if (!freetype_)
    freetype_ =
        std::make_unique<FreeTypeFaces>(regular_data_, real_bold_ ? bold_data_ : regular_data_);
  FreeTypeFaces& ft = *freetype_;
  if (ft.library == nullptr) return;
  FT_Face* primary = ft.primary;
  for (std::size_t slot = 0; slot < faces_.size(); ++slot) {
    std::vector<char32_t> wanted = std::move(wanted_[slot]);
    wanted_[slot].clear();
    if (wanted.empty()) continue;
    const bool is_bold = slot % 2 == 1;
    FT_Face main = primary[is_bold ? 1 : 0];
    if (main == nullptr) continue;
    const float pixels = PixelSize(kTextSizes[slot / 2], pixels_per_sp_);
    FT_Size_RequestRec real{FT_SIZE_REQUEST_TYPE_REAL_DIM, 0, static_cast<FT_Long>(pixels * 64), 0,
                            0};
    if (FT_Request_Size(main, &real) != 0) continue;
    const long ascender = CeilPixels(main->size->metrics.ascender);
    const FT_Long em = FT_MulFix(main->units_per_EM, main->size->metrics.y_scale);
    for (char32_t code : wanted) {
      FT_Face face = nullptr;
      if (FT_Get_Char_Index(main, code) != 0) {
        face = main;
      } else {
        if (!fallbacks_) fallbacks_ = std::make_unique<Fallbacks>();
        if (const Fallbacks::Face* f = fallbacks_->For(code)) face = ft.Open(f->file, f->index);
        if (face == nullptr) continue;  // no font has it: ImGui's fallback glyph
        FT_Size_RequestRec nominal{FT_SIZE_REQUEST_TYPE_NOMINAL, 0, em, 0, 0};
        if (FT_Request_Size(face, &nominal) != 0) continue;
      }
      if (FT_Load_Glyph(face, FT_Get_Char_Index(face, code), FT_LOAD_TARGET_LIGHT) != 0) continue;
      FT_GlyphSlot glyph = face->glyph;
      if (is_bold && face != main) FT_GlyphSlot_Embolden(glyph);
      if (FT_Render_Glyph(glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
      const FT_Bitmap& bitmap = glyph->bitmap;
      ExtraGlyph g;
      g.code = code;
      g.width = static_cast<int>(bitmap.width);
      g.height = static_cast<int>(bitmap.rows);
      if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && g.width > 0 && g.height > 0) {
        g.pixels.resize(static_cast<std::size_t>(g.width) * g.height);
        for (int y = 0; y < g.height; ++y) {
          std::memcpy(g.pixels.data() + static_cast<std::size_t>(y) * g.width,
                      bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch,
                      static_cast<std::size_t>(g.width));
        }
      }
      g.advance = static_cast<float>(CeilPixels(glyph->advance.x));
      g.offset_x = static_cast<float>(glyph->bitmap_left);
      g.offset_y = static_cast<float>(ascender - glyph->bitmap_top);
      extra_[slot].push_back(std::move(g));
    }
  }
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

void WindowFonts::Need(ImFont* font, std::string_view text) {
  if (fallback_) return;  // ImGui's own font: nothing to add
  const int slot = SlotOf(font);
  if (slot < 0) return;
  std::bitset<0x10000>& known = *known_[static_cast<std::size_t>(slot)];
  std::unordered_set<char32_t>& known_beyond = known_beyond_[static_cast<std::size_t>(slot)];
  std::vector<char32_t>& wanted = wanted_[static_cast<std::size_t>(slot)];
  const std::size_t have = extra_[static_cast<std::size_t>(slot)].size();
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII is always baked
      ++i;
      continue;
    }
    const char32_t c = NextCodePoint(text, i);
    if (c <= 0xFFFF) {
      if (known.test(c)) continue;
      known.set(c);
    } else if (!known_beyond.insert(c).second) {
      continue;
    }
    if (have + wanted.size() >= kMaxExtraPerFace) continue;
    wanted.push_back(c);
    dirty_ = true;
  }
}

}  // namespace display
