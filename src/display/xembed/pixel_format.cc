/*
 * Converts 8-bit colour channels to and from the bit fields of a TrueColor pixel, each field found
 * from its mask, and turns UTF-8 labels into the Latin-1 the core fonts draw. ToPixel builds a
 * whole pixel from three ToField calls; FromField reads one channel back.
 */
#include "display/xembed/pixel_format.h"

namespace display::xembed {
namespace {

// The count of zero bits below the mask's lowest set bit; 0 for a zero mask.
int MaskShift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

int MaskBits(unsigned long mask) {
  mask >>= MaskShift(mask);
  int bits = 0;
  while ((mask & 1) != 0) {
    mask >>= 1;
    ++bits;
  }
  return bits;
}

}  // namespace

unsigned long ToField(std::uint32_t value8, unsigned long mask) {
  const int bits = MaskBits(mask);
  // Wider fields shift the value up, narrower ones drop low bits: 0x80 into the 5-bit field 0xF800
  // becomes 0x10, then shifted by 11 gives 0x8000.
  const unsigned long v = bits >= 8 ? value8 << (bits - 8) : value8 >> (8 - bits);
  return (v << MaskShift(mask)) & mask;
}

std::uint32_t FromField(unsigned long pixel, unsigned long mask) {
  const int bits = MaskBits(mask);
  if (bits == 0) return 0;
  const unsigned long v = (pixel & mask) >> MaskShift(mask);
  // Fields under 8 bits are scaled rather than shifted, so a full field reads 255: the 6-bit value
  // 32 gives 32 * 255 / 63 = 129.
  return static_cast<std::uint32_t>(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1ul << bits) - 1));
}

unsigned long ToPixel(std::uint32_t rgb, unsigned long red_mask, unsigned long green_mask,
                      unsigned long blue_mask) {
  return ToField(rgb >> 16 & 0xFF, red_mask) | ToField(rgb >> 8 & 0xFF, green_mask) |
         ToField(rgb & 0xFF, blue_mask);
}

std::string ToLatin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte sets how many bytes to skip; a stray continuation byte counts as one. Only
    // two-byte sequences can hold Latin-1, so longer ones become a single '?'.
    const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 2 && i + 1 < utf8.size()) {
      const unsigned code = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      out += code <= 0xFF ? static_cast<char>(code) : '?';
    } else {
      // A two-byte lead as the last byte also lands here; i then passes the end and the loop
      // stops.
      out += '?';
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace display::xembed
