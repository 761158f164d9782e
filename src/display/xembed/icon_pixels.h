#pragma once
// The tray icon's pixels for a window of the size a tray gives it: the best .ico image scaled to
// a square, as premultiplied 0xAARRGGBB values ready for an ARGB visual or for blending over the
// tray's background. Threads: any. Failure: no images gives a transparent square.

#include <cstdint>
#include <vector>

#include "display/ico/ico_decode.h"

namespace display::xembed {

// The largest icon drawn: trays give 16 to 128 pixels, high-density ones up to twice that. A
// window given more (a tray, or any X client, may size it up to 32767 square) shows the picture
// at this size in its middle.
inline constexpr int kMaxIconSize = 256;

// size * size premultiplied pixels, rows top to bottom, with `size` first limited to
// kMaxIconSize. Picks the smallest image at least `size` wide (else the largest) and averages its
// pixels down, or repeats them up.
std::vector<std::uint32_t> ScaleIcon(const std::vector<IcoImage>& images, int size);

// `src` (premultiplied) over an opaque background pixel, per 8-bit channel.
std::uint32_t BlendOver(std::uint32_t src, std::uint32_t background_rgb);

}  // namespace display::xembed
