#pragma once
// Decoding of Windows icon (.ico) files into plain pixel images for the tray.
//
// An .ico file is a directory of images, each stored either as a PNG file or as a headerless
// BMP (a DIB with an extra 1-bit transparency mask). DecodeIco turns every usable entry into an
// ARGB32 image in network byte order (bytes A, R, G, B per pixel, rows top to bottom,
// non-premultiplied alpha), which is what tray hosts expect.
//
// The input is untrusted: sizes, offsets and counts are checked before use and images are limited
// in size, so corrupt or hostile files give an error and never read out of bounds.
//
// Thread-safety: DecodeIco may be called from any thread; calls do not share state.
// Failure: an empty file, a bad directory, or a file in which no entry decodes is an error.
// Single bad entries next to good ones are skipped.

#include <cstdint>
#include <span>
#include <vector>

#include "utils/base/result.h"

namespace display {

struct IcoImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // width * height * 4 bytes: A, R, G, B
};

// Limits that keep a small hostile file from asking for huge amounts of memory.
inline constexpr int kIcoMaxEntries = 64;
inline constexpr int kIcoMaxSide = 1024;
inline constexpr std::uint64_t kIcoMaxTotalPixels = 8u * 1024 * 1024;

utils::Result<std::vector<IcoImage>> DecodeIco(std::span<const std::uint8_t> bytes);

}  // namespace display
