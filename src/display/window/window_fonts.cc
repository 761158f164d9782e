#include "display/window/window_fonts.h"

#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <imgui_freetype.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace display {

namespace {

// Latin-1 and Latin Extended-A, general punctuation (the mask's bullet among it) and the
// replacement character.
constexpr ImWchar kUiRanges[] = {0x0020, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC,
                                 0xFFFD, 0xFFFD, 0};
// Log rows also meet Greek, Cyrillic, arrows and box drawing from the module's output.
constexpr ImWchar kLogRanges[] = {0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                                  0x20AC, 0x20AC, 0x2190, 0x21FF, 0x2500, 0x259F, 0xFFFD, 0xFFFD,
                                  0};
constexpr int kLogTextSp = 12;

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

}  // namespace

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

void WindowFonts::Load(ImFontAtlas* atlas, float pixels_per_sp) {
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  fallback_ = false;
  if (AddFaces(atlas, pixels_per_sp, FindSansFontFiles()) && atlas->Build()) return;
  // A file fontconfig named but FreeType cannot use: start over with ImGui's own font.
  atlas->Clear();
  fallback_ = true;
  AddFallbackFaces(atlas, pixels_per_sp);
  atlas->Build();
}

bool WindowFonts::AddFaces(ImFontAtlas* atlas, float pixels_per_sp, const SansFontFiles& files) {
  if (!ReadFile(files.regular, regular_data_)) return false;
  // No bold face: the regular one, emboldened by FreeType.
  const bool real_bold = ReadFile(files.bold, bold_data_);
  for (std::size_t i = 0; i < kTextSizes.size(); ++i) {
    for (Weight weight : {Weight::kRegular, Weight::kBold}) {
      std::vector<char>& data =
          weight == Weight::kBold && real_bold ? bold_data_ : regular_data_;
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;  // the bytes stay in this object, shared by every size
      if (weight == Weight::kBold && !real_bold) {
        cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_Bold;
      }
      const ImWchar* ranges = kTextSizes[i] == kLogTextSp && weight == Weight::kRegular
                                  ? kLogRanges
                                  : kUiRanges;
      faces_[Slot(i, weight)] = atlas->AddFontFromMemoryTTF(
          data.data(), static_cast<int>(data.size()), PixelSize(kTextSizes[i], pixels_per_sp),
          &cfg, ranges);
      if (faces_[Slot(i, weight)] == nullptr) return false;
    }
  }
  return true;
}

void WindowFonts::AddFallbackFaces(ImFontAtlas* atlas, float pixels_per_sp) {
  for (std::size_t i = 0; i < kTextSizes.size(); ++i) {
    ImFontConfig cfg;
    cfg.SizePixels = PixelSize(kTextSizes[i], pixels_per_sp);
    ImFont* font = atlas->AddFontDefault(&cfg);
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

}  // namespace display
