/*
 * Turns the bytes of an icon file into a list of ARGB images, one per entry that decodes.
 * DecodeIco checks the six-byte header and the directory, then sends each entry's byte range to
 * DecodePng when it starts with the PNG signature and to DecodeDib otherwise. Both decoders draw
 * from one PixelBudget per call, so the pixel limit covers the whole file rather than each entry.
 * Entries that fail are skipped and only the first failure's message is kept, for the error
 * returned when no entry decodes.
 */
#include "display/ico/ico_decode.h"

#include <stb_image.h>

#include <array>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

namespace display {
namespace {

constexpr std::size_t kDirHeaderSize = 6;
constexpr std::size_t kDirEntrySize = 16;
constexpr std::size_t kDibMinHeaderSize = 40;
// An entry whose data starts with these eight bytes goes to DecodePng; anything else, including
// data shorter than eight bytes, goes to DecodeDib.
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// stb_image keeps its failure reason (and a few options) in globals that are not thread-local in
// every build; one decoder at a time keeps that from racing.
std::mutex& StbMutex() {
  static std::mutex m;
  return m;
}

// Little-endian reads: the bytes {0x34, 0x12} give 0x1234.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Reinterprets the unsigned value, so a stored 0xFFFFFFFC reads as -4 and fails the size checks
// that require positive dimensions.
std::int32_t I32(const std::uint8_t* p) { return static_cast<std::int32_t>(U32(p)); }

utils::Error Bad(const std::string& what) { return utils::Error{what}; }

// Counts decoded pixels across the whole file against kIcoMaxTotalPixels.
class PixelBudget {
 public:
  bool Take(std::uint64_t pixels) {
    // Compared as a subtraction because used_ never exceeds the limit, so the difference cannot
    // wrap, whereas used_ + pixels could. After one 1024x1024 image, 8388608 - 1048576 = 7340032
    // pixels remain.
    if (pixels > kIcoMaxTotalPixels - used_) return false;
    used_ += pixels;
    return true;
  }

 private:
  std::uint64_t used_ = 0;
};

// Every chunk of the PNG lies within the data, up to IEND. stb_image grows its buffer for the
// image data by what each chunk header claims before it reads the chunk, so a single corrupt
// length would make it allocate gigabytes; checked here, the image data stays within the file.
bool PngChunksFit(std::span<const std::uint8_t> data) {
  constexpr std::size_t kSignature = 8;
  constexpr std::size_t kChunkOverhead = 12;  // length, type, CRC
  std::size_t pos = kSignature;
  // pos starts at 8 (DecodePng has checked the size) and each step adds at most what remains, so
  // pos never passes data.size() and this subtraction cannot wrap.
  while (data.size() - pos >= kChunkOverhead) {
    // PNG chunk lengths are big-endian, unlike the icon fields above.
    const std::uint64_t length = (std::uint64_t{data[pos]} << 24) | (data[pos + 1] << 16) |
                                 (data[pos + 2] << 8) | data[pos + 3];
    // Checked before advancing, so a length of 0x70000000 in a small file fails here instead of
    // moving pos past the end.
    if (length > data.size() - pos - kChunkOverhead) return false;
    const bool end = std::memcmp(data.data() + pos + 4, "IEND", 4) == 0;
    pos += kChunkOverhead + static_cast<std::size_t>(length);
    if (end) return true;
  }
  return false;
}

utils::Result<IcoImage> DecodePng(std::span<const std::uint8_t> data, PixelBudget& budget) {
  // stb_image takes the length as an int.
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return Bad("PNG image too large");
  if (data.size() < 8 || !PngChunksFit(data)) return Bad("bad PNG image: corrupt chunk");
  const int len = static_cast<int>(data.size());
  // Held until the pixels are freed, so stbi_failure_reason below reports this call's failure.
  std::lock_guard lock(StbMutex());
  int w = 0, h = 0, comp = 0;
  // The header check first, so a tiny file cannot make stb_image allocate a huge canvas.
  if (!stbi_info_from_memory(data.data(), len, &w, &h, &comp)) {
    return Bad(std::string("bad PNG image: ") + stbi_failure_reason());
  }
  if (w <= 0 || h <= 0 || w > kIcoMaxSide || h > kIcoMaxSide) {
    return Bad("PNG image size " + std::to_string(w) + "x" + std::to_string(h) + " not supported");
  }
  if (!budget.Take(static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h))) {
    return Bad("icon images too large in total");
  }
  // Asking for 4 components makes stb_image return RGBA whatever the PNG stores.
  stbi_uc* rgba = stbi_load_from_memory(data.data(), len, &w, &h, &comp, 4);
  if (rgba == nullptr) return Bad(std::string("bad PNG image: ") + stbi_failure_reason());
  IcoImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  // Moves alpha to the front: RGBA (0xFF, 0, 0, 0xFF) becomes ARGB (0xFF, 0xFF, 0, 0).
  for (std::size_t i = 0; i < img.argb.size(); i += 4) {
    img.argb[i] = rgba[i + 3];
    img.argb[i + 1] = rgba[i];
    img.argb[i + 2] = rgba[i + 1];
    img.argb[i + 3] = rgba[i + 2];
  }
  stbi_image_free(rgba);
  return img;
}

// A DIB as stored in icons: BITMAPINFOHEADER, palette, colour rows (bottom-up), then the 1-bit
// AND mask rows (bottom-up, 1 = transparent). The header's height covers both, so it is doubled.
utils::Result<IcoImage> DecodeDib(std::span<const std::uint8_t> data, PixelBudget& budget) {
  if (data.size() < kDibMinHeaderSize) return Bad("truncated bitmap header");
  const std::uint8_t* p = data.data();
  const std::uint32_t header_size = U32(p);
  const std::int32_t width = I32(p + 4);
  const std::int32_t double_height = I32(p + 8);
  const std::uint16_t bpp = U16(p + 14);
  const std::uint32_t compression = U32(p + 16);
  const std::uint32_t colors_used = U32(p + 32);
  if (header_size < kDibMinHeaderSize || header_size > data.size()) {
    return Bad("bad bitmap header size");
  }
  // A 16x16 icon stores 32 here; an odd value such as 5 rounds down to 2.
  const std::int32_t height = double_height / 2;
  if (width <= 0 || height <= 0 || width > kIcoMaxSide || height > kIcoMaxSide) {
    return Bad("bitmap size " + std::to_string(width) + "x" + std::to_string(height) +
               " not supported");
  }
  if (compression != 0) return Bad("compressed bitmaps are not supported");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) {
    return Bad("bitmap bit depth " + std::to_string(bpp) + " not supported");
  }

  const std::uint64_t w = static_cast<std::uint64_t>(width);
  const std::uint64_t h = static_cast<std::uint64_t>(height);
  std::uint64_t palette_count = 0;  // entries stored in the file
  std::uint64_t palette_usable = 0;
  // colors_used 0 means a full palette: 2, 16 or 256 entries for 1, 4 or 8 bpp.
  if (bpp <= 8) {
    const std::uint64_t max_colors = 1u << bpp;
    palette_count = colors_used != 0 ? colors_used : max_colors;
    if (palette_count > 256) return Bad("bad bitmap palette size");
    // A palette of 3 entries at 8 bpp allows only indices 0 to 2; higher ones are rejected in the
    // pixel loop.
    palette_usable = palette_count < max_colors ? palette_count : max_colors;
  }
  const std::uint64_t palette_end = header_size + palette_count * 4;
  // Rows are padded to 4 bytes: width 3 at 4 bpp gives (12 + 31) / 32 * 4 = 4 bytes, at 24 bpp 12
  // bytes.
  const std::uint64_t xor_stride = (w * bpp + 31) / 32 * 4;
  const std::uint64_t xor_end = palette_end + xor_stride * h;
  // One bit per pixel, also padded to 4 bytes: width 3 gives 4 bytes.
  const std::uint64_t and_stride = (w + 31) / 32 * 4;
  const std::uint64_t and_end = xor_end + and_stride * h;
  if (xor_end > data.size()) return Bad("truncated bitmap data");
  // A 32-bit image may end without its mask; every lower depth needs it for transparency.
  const bool has_mask = and_end <= data.size();
  if (bpp < 32 && !has_mask) return Bad("truncated bitmap mask");
  if (!budget.Take(w * h)) return Bad("icon images too large in total");

  const std::uint8_t* palette = p + header_size;
  const std::uint8_t* xor_rows = p + palette_end;
  const std::uint8_t* and_rows = p + xor_end;
  IcoImage img{width, height, std::vector<std::uint8_t>(w * h * 4)};
  bool any_alpha = false;
  for (std::uint64_t y = 0; y < h; ++y) {
    // Rows are stored bottom-up, so output row 0 reads the last stored row.
    const std::uint8_t* row = xor_rows + (h - 1 - y) * xor_stride;
    std::uint8_t* out = img.argb.data() + y * w * 4;
    for (std::uint64_t x = 0; x < w; ++x, out += 4) {
      std::uint8_t b, g, r, a = 255;
      if (bpp <= 8) {
        const std::uint64_t bit = x * bpp;
        // Pixels are packed from the high bits: at 4 bpp, x = 0 gives shift 4 and x = 1 shift 0;
        // at 1 bpp, x = 2 gives shift 5.
        const unsigned shift = 8 - bpp - bit % 8;
        const unsigned index = (row[bit / 8] >> shift) & ((1u << bpp) - 1);
        if (index >= palette_usable) return Bad("bitmap colour index outside the palette");
        b = palette[index * 4];
        g = palette[index * 4 + 1];
        r = palette[index * 4 + 2];
      } else {
        // Three bytes per pixel at 24 bpp and four at 32, in B, G, R (, A) order.
        const std::uint8_t* px = row + x * (bpp / 8);
        b = px[0];
        g = px[1];
        r = px[2];
        if (bpp == 32) {
          a = px[3];
          any_alpha = any_alpha || a != 0;
        }
      }
      out[0] = a;
      out[1] = r;
      out[2] = g;
      out[3] = b;
    }
  }
  // 32-bit images carry their own alpha; old writers left it zero and relied on the mask.
  const bool use_mask = has_mask && (bpp < 32 || !any_alpha);
  for (std::uint64_t y = 0; y < h; ++y) {
    // Read only when use_mask is set, which needs has_mask, so a 32-bit entry without a mask never
    // reads these rows.
    const std::uint8_t* row = and_rows + (h - 1 - y) * and_stride;
    std::uint8_t* out = img.argb.data() + y * w * 4;
    for (std::uint64_t x = 0; x < w; ++x, out += 4) {
      if (use_mask) {
        // Most significant bit first: x = 2 reads bit 5 of byte 0.
        const bool transparent = (row[x / 8] >> (7 - x % 8)) & 1;
        out[0] = transparent ? 0 : 255;
      } else if (bpp == 32 && !any_alpha) {
        out[0] = 255;  // no alpha and no mask: opaque rather than invisible
      }
    }
  }
  return img;
}

}  // namespace

utils::Result<std::vector<IcoImage>> DecodeIco(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Bad("icon file is empty");
  if (bytes.size() < kDirHeaderSize) return Bad("icon file is too short");
  const std::uint8_t* p = bytes.data();
  const std::uint16_t type = U16(p + 2);
  // The first field must be zero; types 1 and 2 are both accepted.
  if (U16(p) != 0 || (type != 1 && type != 2)) return Bad("not an icon file");
  const std::uint16_t count = U16(p + 4);
  if (count == 0) return Bad("icon file holds no images");
  if (count > kIcoMaxEntries) return Bad("icon file holds too many images");
  // count is at most kIcoMaxEntries, so this sum stays small and cannot overflow.
  if (kDirHeaderSize + kDirEntrySize * count > bytes.size()) return Bad("truncated icon directory");

  std::vector<IcoImage> images;
  std::string first_error;
  PixelBudget budget;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = p + kDirHeaderSize + kDirEntrySize * i;
    const std::uint64_t size = U32(entry + 8);
    const std::uint64_t offset = U32(entry + 12);
    // Stays the result when the entry's size is zero or its range does not fit in the file.
    utils::Result<IcoImage> img = Bad("image data outside the file");
    // offset is checked first so that bytes.size() - offset cannot wrap; an offset of 0xFFFFFFF0
    // in a small file fails there.
    if (size > 0 && offset <= bytes.size() && size <= bytes.size() - offset) {
      const auto data = bytes.subspan(offset, size);
      const bool png = data.size() >= kPngSignature.size() &&
                       std::memcmp(data.data(), kPngSignature.data(), kPngSignature.size()) == 0;
      img = png ? DecodePng(data, budget) : DecodeDib(data, budget);
    }
    if (img) {
      images.push_back(std::move(img).value());
    } else if (first_error.empty()) {
      // Numbered from 1, e.g. "image 1: bitmap bit depth 16 not supported"; it is reported only
      // when no entry decodes.
      first_error = "image " + std::to_string(i + 1) + ": " + img.error().message;
    }
  }
  if (images.empty()) return Bad("no usable image in icon file: " + first_error);
  return images;
}

}  // namespace display
