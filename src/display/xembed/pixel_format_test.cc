#include "display/xembed/pixel_format.h"

#include <gtest/gtest.h>

#include <string>

namespace display::xembed {
namespace {

// Channels round-trip through fields of every width a visual uses, and land only in their field.
TEST(PixelFormatTest, ChannelsFitTheirFields) {
  struct Case {
    unsigned long r, g, b;
    std::uint32_t rgb;
    unsigned long pixel;
  } cases[] = {
      {0xFF0000, 0x00FF00, 0x0000FF, 0x123456, 0x123456},         // 8-8-8
      {0xF800, 0x07E0, 0x001F, 0xFFFFFF, 0xFFFF},                 // 5-6-5
      {0xF800, 0x07E0, 0x001F, 0x808080, 0x8410},                 // 5-6-5, mid grey
      {0x3FF00000, 0x000FFC00, 0x000003FF, 0xFF0000, 0x3FC00000},  // 10-10-10
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rgb);
    EXPECT_EQ(ToPixel(c.rgb, c.r, c.g, c.b), c.pixel);
    EXPECT_EQ(ToPixel(c.rgb, c.r, c.g, c.b) & ~(c.r | c.g | c.b), 0u);
  }
  EXPECT_EQ(FromField(0xFFFF, 0xF800), 255u);
  EXPECT_EQ(FromField(0x8410, 0x07E0), 129u);  // 32 of 63
  EXPECT_EQ(FromField(0x3FC00000, 0x3FF00000), 255u);
  EXPECT_EQ(FromField(0x123456, 0), 0u);
}

TEST(PixelFormatTest, TextBecomesLatin1) {
  const struct {
    std::string utf8, latin1;
  } cases[] = {
      {"Running", "Running"},
      {"Running \xC2\xB7 Connected", "Running \xB7 Connected"},  // the middle dot stays
      {"caf\xC3\xA9", "caf\xE9"},
      {"\xE2\x82\xAC 5", "? 5"},          // beyond Latin-1
      {"\xF0\x9F\x98\x80!", "?!"},        // four bytes, one character
      {"end\xC3", "end?"},                // cut short
      {"\xC4\x80", "?"},                  // two bytes, beyond 0xFF
  };
  for (const auto& c : cases) EXPECT_EQ(ToLatin1(c.utf8), c.latin1) << c.utf8;
}

}  // namespace
}  // namespace display::xembed
