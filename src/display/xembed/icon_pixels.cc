/*
 * Turns decoded .ico images into square icon pixels: Pick chooses a source image, ScaleIcon
 * box-filters it into size*size premultiplied 0xAARRGGBB values, and BlendOver composites one such
 * pixel onto an opaque background for windows without alpha.
 */
#include "display/xembed/icon_pixels.h"

#include <algorithm>

namespace display::xembed {
namespace {

// Skips images whose buffer is not width*height*4 bytes, then keeps the smallest width at least
// `size`, else the largest; height plays no part, and ties keep the earlier image. Widths 16, 32,
// 48 for size 22: 16 is taken first, 32 replaces it, 48 is not smaller, so 32 wins.
const IcoImage* Pick(const std::vector<IcoImage>& images, int size) {
  const IcoImage* best = nullptr;
  for (const IcoImage& image : images) {
    if (image.width <= 0 || image.height <= 0 ||
        image.argb.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
      continue;
    }
    if (best == nullptr) {
      best = &image;
    } else if (image.width >= size) {
      if (best->width < size || image.width < best->width) best = &image;
    } else if (best->width < size && image.width > best->width) {
      best = &image;
    }
  }
  return best;
}

}  // namespace

std::vector<std::uint32_t> ScaleIcon(const std::vector<IcoImage>& images, int size) {
  if (size <= 0) return {};
  size = std::min(size, kMaxIconSize);  // before anything is allocated from it
  std::vector<std::uint32_t> out(static_cast<std::size_t>(size) * size, 0);
  const IcoImage* src = Pick(images, size);
  // No usable image leaves the zero-filled, fully transparent square.
  if (src == nullptr) return out;
  // Each target pixel averages the source rectangle it covers, in premultiplied values so
  // transparent pixels add no dark fringe; upscaling degenerates to the nearest source pixel.
  for (int ty = 0; ty < size; ++ty) {
    const int y0 = ty * src->height / size;
    // Source 32 to size 22: row 0 covers [0,1), row 1 covers [1,2). Source 16 to size 22: row 1
    // gives y0 = 0 and y1 = max(1, 0) = 1, repeating row 0.
    const int y1 = std::max(y0 + 1, (ty + 1) * src->height / size);
    for (int tx = 0; tx < size; ++tx) {
      const int x0 = tx * src->width / size;
      const int x1 = std::max(x0 + 1, (tx + 1) * src->width / size);
      std::uint64_t a = 0, r = 0, g = 0, b = 0, n = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const std::uint8_t* p = &src->argb[(static_cast<std::size_t>(y) * src->width + x) * 4];
          a += p[0];
          // Bytes are A, R, G, B; each colour is multiplied by its alpha with integer rounding
          // down.
          r += p[1] * p[0] / 255;
          g += p[2] * p[0] / 255;
          b += p[3] * p[0] / 255;
          ++n;
        }
      }
      out[static_cast<std::size_t>(ty) * size + tx] =
          static_cast<std::uint32_t>((a / n) << 24 | (r / n) << 16 | (g / n) << 8 | (b / n));
    }
  }
  return out;
}

std::uint32_t BlendOver(std::uint32_t src, std::uint32_t background_rgb) {
  const std::uint32_t keep = 255 - (src >> 24);
  std::uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const std::uint32_t s = (src >> shift) & 0xFF;
    const std::uint32_t d = (background_rgb >> shift) & 0xFF;
    // Each channel is src + background * (255 - alpha) / 255, capped at 255; src 0x7F7F7F7F over
    // white gives 127 + 255 * 128 / 255 = 255.
    out |= std::min<std::uint32_t>(255, s + d * keep / 255) << shift;
  }
  return out;
}

}  // namespace display::xembed
