#pragma once
// The window's fixed colours and the font sizes it draws with. Plain values, no toolkit types, so
// the config editor's model can hold a colour without knowing how it is drawn. Safe from any thread.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace display {

// 8-bit red, green, blue and alpha, alpha not premultiplied.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

constexpr Rgba Hex(std::uint32_t rgb) {
  return Rgba{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
              static_cast<std::uint8_t>(rgb), 255};
}

// The window's scale for a screen of `ddpi` dots per inch: 96 dpi is 1, in quarter steps, 1 to 4.
// A screen size that gives no believable density (virtual outputs report 0 or -1 mm, or a
// token 1 mm) is no measurement: such screens get 1, not the largest scale.
inline float ScaleForDpi(float ddpi) {
  constexpr float kLowestDpi = 48;    // half of a 96 dpi desktop: larger than any real monitor
  constexpr float kHighestDpi = 640;  // beyond the densest laptop panels
  if (!(ddpi >= kLowestDpi && ddpi <= kHighestDpi)) return 1;
  return std::clamp(std::round(ddpi / 96.f * 4) / 4, 1.f, 4.f);
}

inline constexpr Rgba BgColor = Hex(0x1E2128);
inline constexpr Rgba SurfaceColor = Hex(0x282C34);
inline constexpr Rgba PrimaryColor = Hex(0x61AFEF);
inline constexpr Rgba TextColor = Hex(0xDCDFE4);
inline constexpr Rgba DangerColor = Hex(0xE06C75);

inline constexpr Rgba kWhite = Hex(0xFFFFFF);
// The theme's contrast pair, for widgets without a colour of their own (the Auto-scroll box).
inline constexpr Rgba kContrastBg = Hex(0x3F51B5);
inline constexpr Rgba kContrastText = Hex(0xFFFFFF);
inline constexpr Rgba kMutedText = Hex(0x96A0AA);
inline constexpr Rgba kTabIdleText = Hex(0xB4B4B4);
inline constexpr Rgba kBadgeGreen = Hex(0x00FF00);
inline constexpr Rgba kBadgeOrange = Hex(0xFFA500);

// Log rows by level word, list and footer of the Logs tab.
inline constexpr Rgba kLogWarn = Hex(0xE5C07B);
inline constexpr Rgba kLogInfo = Hex(0x98C379);
inline constexpr Rgba kLogFatal = Hex(0xE6E6FA);
inline constexpr Rgba kLogPlain = Hex(0xC8C8C8);
inline constexpr Rgba kLogListBg = Hex(0x191C22);
inline constexpr Rgba kQuietButtonBg = Hex(0x3C4048);
inline constexpr Rgba kFooterText = Hex(0x646464);

// Configuration tab.
inline constexpr Rgba kBorderColor = Hex(0x3C424C);
inline constexpr Rgba kInputBg = Hex(0x191C22);
inline constexpr Rgba kHintText = Hex(0x64646E);
inline constexpr Rgba kSecondaryText = Hex(0x9696A0);
inline constexpr Rgba kNoticeBg = Hex(0x3C321E);
inline constexpr Rgba kNoticeTitle = Hex(0xFFC864);
inline constexpr Rgba kNoticeBody = Hex(0xC8C8C8);
inline constexpr Rgba kSaveRestartBg = Hex(0xD78C3C);
inline constexpr Rgba kStatusRestarting = Hex(0xE5C07C);
inline constexpr Rgba kStatusGreen = Hex(0x98C379);
inline constexpr Rgba kStatusOrange = Hex(0xFFA500);

// Text sizes (sp) the window uses; each is baked once per weight.
inline constexpr std::array<int, 7> kTextSizes = {10, 11, 12, 13, 14, 16, 22};

enum class Weight { kRegular, kBold };

}  // namespace display
