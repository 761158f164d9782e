#include "display/xembed/icon_pixels.h"

#include <gtest/gtest.h>

namespace display::xembed {
namespace {

IcoImage Filled(int size, std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  IcoImage image{size, size, {}};
  for (int i = 0; i < size * size; ++i) image.argb.insert(image.argb.end(), {a, r, g, b});
  return image;
}

// The image nearest above the tray's size is used, so a 22 px slot shows the 32 px picture
// (not the blurry 16 px one scaled up), and transparent pixels darken nothing.
TEST(IconPixelsTest, PicksTheRightImageAndScalesWithoutFringes) {
  const std::vector<IcoImage> images = {Filled(16, 255, 0, 0, 255), Filled(32, 255, 255, 0, 0),
                                        Filled(48, 255, 0, 255, 0)};
  EXPECT_EQ(ScaleIcon(images, 22).at(0), 0xFFFF0000u) << "32 px image for a 22 px slot";
  EXPECT_EQ(ScaleIcon(images, 16).at(0), 0xFF0000FFu);
  EXPECT_EQ(ScaleIcon(images, 64).at(0), 0xFF00FF00u) << "largest when none is big enough";

  // Half transparent-black, half opaque-white columns averaged into one pixel: premultiplied,
  // the result is half-transparent white, which blends over black to mid grey, not darker.
  IcoImage stripes{2, 2, {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255}};
  const std::uint32_t p = ScaleIcon({stripes}, 1).at(0);
  EXPECT_EQ(p >> 24, 127u);
  EXPECT_EQ(BlendOver(p, 0xFFFFFF), 0xFFFFFFu) << "over white it stays white";
  EXPECT_EQ(BlendOver(p, 0x000000), 0x7F7F7Fu);

  EXPECT_EQ(ScaleIcon({}, 4), std::vector<std::uint32_t>(16, 0)) << "no image: transparent";
  IcoImage truncated = Filled(8, 255, 1, 2, 3);
  truncated.argb.resize(10);
  EXPECT_EQ(ScaleIcon({truncated}, 4), std::vector<std::uint32_t>(16, 0));
}

// A size beyond any tray's (an X client may ask for 32767) is drawn at the largest icon size,
// never allocated as asked.
TEST(IconPixelsTest, AHugeSizeIsLimited) {
  const std::vector<IcoImage> images = {Filled(32, 255, 255, 0, 0)};
  for (int size : {kMaxIconSize, kMaxIconSize + 1, 32767, 1 << 30}) {
    const std::vector<std::uint32_t> pixels = ScaleIcon(images, size);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(kMaxIconSize) * kMaxIconSize) << size;
    EXPECT_EQ(pixels.back(), 0xFFFF0000u) << size;
  }
}

}  // namespace
}  // namespace display::xembed
