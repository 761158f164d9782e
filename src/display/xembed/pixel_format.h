#pragma once
// Pixels as X visuals hold them: an 8-bit channel placed in, or read back from, a TrueColor
// pixel's field (its mask), whatever the field's width and position (8-8-8, 5-6-5, 10-10-10), and
// text for the core fonts, which hold Latin-1 only.
//
// Threads: any; no shared state. Failure: none; a zero mask reads and writes nothing.

#include <cstdint>
#include <string>

namespace display::xembed {

// `value8` (0-255) scaled to the field's width and shifted into `mask`.
unsigned long ToField(std::uint32_t value8, unsigned long mask);

// The field `mask` of `pixel` as 0-255.
std::uint32_t FromField(unsigned long pixel, unsigned long mask);

// `rgb` (0xRRGGBB) as a pixel of a TrueColor visual with these masks.
unsigned long ToPixel(std::uint32_t rgb, unsigned long red_mask, unsigned long green_mask,
                      unsigned long blue_mask);

// UTF-8 text in Latin-1 for the core fonts (the "·" between state words stays itself);
// characters beyond Latin-1 and broken sequences become "?".
std::string ToLatin1(const std::string& utf8);

}  // namespace display::xembed
