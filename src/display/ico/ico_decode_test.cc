#include "display/ico/ico_decode.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace display {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Argb = std::array<std::uint8_t, 4>;

void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// An .ico container around the given entry data (PNG or DIB bytes).
Bytes MakeIco(const std::vector<Bytes>& entries) {
  Bytes out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const Bytes& e : entries) {
    out.insert(out.end(), {0, 0, 0, 0});  // size 0 = 256: readers must take the image's own
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, static_cast<std::uint32_t>(e.size()));
    Put32(out, offset);
    offset += static_cast<std::uint32_t>(e.size());
  }
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// A DIB as stored in an .ico, written out by hand: `rows` are the colour rows top to bottom,
// already packed for `bpp` without padding; `mask` rows are strings of '0'/'1' (1 = transparent).
Bytes MakeDib(int width, int bpp, const std::vector<Bytes>& palette_bgr,
              const std::vector<Bytes>& rows, const std::vector<std::string>& mask) {
  const int height = static_cast<int>(rows.size());
  Bytes out;
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(width));
  Put32(out, static_cast<std::uint32_t>(height * 2));
  Put16(out, 1);
  Put16(out, static_cast<std::uint32_t>(bpp));
  Put32(out, 0);  // no compression
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, static_cast<std::uint32_t>(palette_bgr.size()));
  Put32(out, 0);
  for (const Bytes& c : palette_bgr) out.insert(out.end(), {c[0], c[1], c[2], 0});
  const std::size_t stride = (static_cast<std::size_t>(width) * bpp + 31) / 32 * 4;
  for (int y = height - 1; y >= 0; --y) {  // bottom-up
    Bytes row = rows[y];
    row.resize(stride, 0);
    out.insert(out.end(), row.begin(), row.end());
  }
  const std::size_t mask_stride = (static_cast<std::size_t>(width) + 31) / 32 * 4;
  for (int y = static_cast<int>(mask.size()) - 1; y >= 0; --y) {
    Bytes row(mask_stride, 0);
    for (std::size_t x = 0; x < mask[y].size(); ++x) {
      if (mask[y][x] == '1') row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

Argb PixelAt(const IcoImage& img, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {img.argb[i], img.argb[i + 1], img.argb[i + 2], img.argb[i + 3]};
}

Bytes MakePng(int w, int h, const Bytes& rgba) {
  Bytes out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        auto* o = static_cast<Bytes*>(ctx);
        auto* p = static_cast<std::uint8_t*>(data);
        o->insert(o->end(), p, p + size);
      },
      &out, w, h, 4, rgba.data(), w * 4);
  return out;
}

constexpr Argb kRed = {0xFF, 0xFF, 0x00, 0x00};
constexpr Argb kGreen = {0xFF, 0x00, 0xFF, 0x00};
constexpr Argb kBlue = {0xFF, 0x00, 0x00, 0xFF};
constexpr Argb kClear = {0x00, 0x00, 0x00, 0x00};

// Given the same 3x2 picture (red, green, blue / blue, red, transparent) in every bit depth,
// each decodes to the same ARGB pixels: row order, padding, bit order, palette and mask.
TEST(DecodeIcoTest, EveryBitDepthGivesTheSamePicture) {
  const std::vector<Bytes> palette = {{0x00, 0x00, 0xFF}, {0x00, 0xFF, 0x00}, {0xFF, 0x00, 0x00}};
  const std::vector<std::string> mask = {"000", "001"};
  struct Case {
    const char* name;
    int bpp;
    std::vector<Bytes> palette;
    std::vector<Bytes> rows;
  } cases[] = {
      // Indices: red 0, green 1, blue 2. The transparent pixel's colour is whatever (index 0).
      {"8 bpp", 8, palette, {{0, 1, 2}, {2, 0, 0}}},
      {"4 bpp", 4, palette, {{0x01, 0x20}, {0x20, 0x00}}},
      // Two colours only: red 0, blue 1; green cannot be shown, so row 1 uses red.
      {"1 bpp", 1, {{0x00, 0x00, 0xFF}, {0xFF, 0x00, 0x00}}, {{0b00100000}, {0b10000000}}},
      {"24 bpp", 24, {}, {{0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0}, {0xFF, 0, 0, 0, 0, 0xFF, 9, 9, 9}}},
      // 32 bpp with alpha all zero: the mask decides.
      {"32 bpp, mask",
       32,
       {},
       {{0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0}, {0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 9, 9, 9, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto images = DecodeIco(MakeIco({MakeDib(3, c.bpp, c.palette, c.rows, mask)}));
    ASSERT_TRUE(images) << images.error().message;
    ASSERT_EQ(images->size(), 1u);
    const IcoImage& img = (*images)[0];
    ASSERT_EQ(img.width, 3);
    ASSERT_EQ(img.height, 2);
    ASSERT_EQ(img.argb.size(), 3u * 2 * 4);
    EXPECT_EQ(PixelAt(img, 0, 0), kRed);
    EXPECT_EQ(PixelAt(img, 1, 0), c.bpp == 1 ? kRed : kGreen);
    EXPECT_EQ(PixelAt(img, 2, 0), kBlue);
    EXPECT_EQ(PixelAt(img, 0, 1), kBlue);
    EXPECT_EQ(PixelAt(img, 1, 1), kRed);
    EXPECT_EQ(PixelAt(img, 2, 1)[0], 0) << "masked pixel must be transparent";
  }
}

// Given a 32-bpp image with real alpha, the alpha is kept as stored and the mask ignored.
TEST(DecodeIcoTest, ThirtyTwoBitAlphaWinsOverMask) {
  const Bytes top = {0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0x80};  // opaque red, half-transparent blue
  auto images = DecodeIco(MakeIco({MakeDib(2, 32, {}, {top}, {"11"})}));
  ASSERT_TRUE(images) << images.error().message;
  EXPECT_EQ(PixelAt((*images)[0], 0, 0), kRed);
  EXPECT_EQ(PixelAt((*images)[0], 1, 0), (Argb{0x80, 0x00, 0x00, 0xFF}));
}

// Given a PNG entry next to a BMP entry, both come out in file order with their own sizes.
TEST(DecodeIcoTest, PngAndBmpEntriesInOneFile) {
  const Bytes rgba = {0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0xFF, 0, 0x40};
  const Bytes png = MakePng(2, 2, rgba);
  const Bytes dib = MakeDib(1, 24, {}, {{0, 0xFF, 0}}, {"0"});
  auto images = DecodeIco(MakeIco({png, dib}));
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 2u);
  const IcoImage& p = (*images)[0];
  ASSERT_EQ(p.width, 2);
  ASSERT_EQ(p.height, 2);
  EXPECT_EQ(PixelAt(p, 0, 0), kRed);
  EXPECT_EQ(PixelAt(p, 1, 0), kClear);
  EXPECT_EQ(PixelAt(p, 0, 1), kBlue);
  EXPECT_EQ(PixelAt(p, 1, 1), (Argb{0x40, 0x00, 0xFF, 0x00}));
  EXPECT_EQ((*images)[1].width, 1);
  EXPECT_EQ(PixelAt((*images)[1], 0, 0), kGreen);
}

// Given a file from an independent writer (ImageMagick, when installed), the pixels match.
TEST(DecodeIcoTest, ReadsIconsWrittenByImageMagick) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "no convert";
  const std::string path =
      ::testing::TempDir() + "ico_decode_test_" + std::to_string(getpid()) + ".ico";
  const std::string cmd = "convert -size 16x16 xc:red -size 48x48 xc:'rgba(0,0,255,0.5)' " + path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  auto images = DecodeIco(bytes);
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].width, 16);
  EXPECT_EQ(PixelAt((*images)[0], 15, 15), kRed);
  EXPECT_EQ((*images)[1].width, 48);
  const Argb blue = PixelAt((*images)[1], 0, 47);
  EXPECT_NEAR(blue[0], 0x80, 1);
  EXPECT_EQ(blue[3], 0xFF);
}

// Given one broken entry next to a good one, the good one is still used.
TEST(DecodeIcoTest, SkipsBrokenEntryNextToGoodOne) {
  Bytes broken = MakeDib(2, 24, {}, {{1, 2, 3, 4, 5, 6}}, {"00"});
  broken[14] = 16;  // 16 bpp is not supported
  auto images = DecodeIco(MakeIco({broken, MakeDib(1, 24, {}, {{0, 0, 0xFF}}, {"0"})}));
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ(PixelAt((*images)[0], 0, 0), kRed);
}

// Given a damaged file, decoding fails with a message and never reads out of bounds.
TEST(DecodeIcoTest, DamagedFilesAreErrors) {
  const Bytes good =
      MakeIco({MakeDib(3, 8, {{0, 0, 0xFF}}, {{0, 0, 0}, {0, 0, 0}}, {"000", "000"})});
  auto with = [&](std::size_t at, std::vector<std::uint8_t> patch) {
    Bytes b = good;
    for (std::size_t i = 0; i < patch.size(); ++i) b[at + i] = patch[i];
    return b;
  };
  const std::size_t dib = 6 + 16;  // where the only entry's data starts
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than the header", {0, 0, 1}},
      {"not an icon", with(2, {7, 0})},
      {"no images", with(4, {0, 0})},
      {"directory cut short", Bytes(good.begin(), good.begin() + 12)},
      {"file cut short", Bytes(good.begin(), good.end() - 10)},
      {"entry cut inside the colour rows", with(6 + 8, {50, 0, 0, 0})},
      {"entry cut inside the mask", with(6 + 8, {56, 0, 0, 0})},
      {"offset past the end", with(6 + 12, {0xFF, 0xFF, 0, 0})},
      {"offset plus size wraps", with(6 + 8, {0x20, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF})},
      {"huge width", with(dib + 4, {0xA0, 0x86, 0x01, 0})},
      {"negative height", with(dib + 8, {0xFC, 0xFF, 0xFF, 0xFF})},
      {"header size past the data", with(dib, {0xFF, 0xFF, 0, 0})},
      {"palette larger than 256", with(dib + 32, {0, 0x10, 0, 0})},
      {"colour index outside the palette", with(dib + 40 + 4 + 4, {5})},
      {"compressed", with(dib + 16, {1})},
      {"PNG signature then garbage", with(dib, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto images = DecodeIco(c.bytes);
    ASSERT_FALSE(images);
    EXPECT_FALSE(images.error().message.empty());
  }
  ASSERT_TRUE(DecodeIco(good)) << "the unpatched fixture must decode";
}

// Given a PNG entry whose image-data chunk claims far more bytes than the file holds, decoding
// fails before the image library sizes a buffer by that claim (it allocated gigabytes).
TEST(DecodeIcoTest, PngChunkLengthBeyondTheFileIsRejectedUpFront) {
  const Bytes rgba(2 * 2 * 4, 0x80);
  Bytes png = MakePng(2, 2, rgba);
  const std::size_t second_chunk = 8 + 12 + 13;  // signature, then IHDR with its 13 data bytes
  ASSERT_GT(png.size(), second_chunk + 8);
  png[second_chunk] = 0x70;  // length 0x70000000
  png[second_chunk + 1] = png[second_chunk + 2] = png[second_chunk + 3] = 0;
  auto images = DecodeIco(MakeIco({png}));
  ASSERT_FALSE(images);
  EXPECT_NE(images.error().message.find("corrupt chunk"), std::string::npos)
      << images.error().message;
}

// Given random damage to a valid multi-image file, decoding ends either way without a fault
// (run under ASan/UBSan in CI); the fuzzer goes further.
TEST(DecodeIcoTest, SurvivesRandomCorruption) {
  const Bytes rgba(16 * 16 * 4, 0x7F);
  const Bytes base =
      MakeIco({MakePng(16, 16, rgba),
               MakeDib(5, 4, {{1, 2, 3}, {4, 5, 6}}, {{0x01, 0x10, 0x00}}, {"00100"}),
               MakeDib(2, 32, {}, {{1, 2, 3, 4, 5, 6, 7, 8}}, {"01"})});
  std::mt19937 rng(42);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = base;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    auto images = DecodeIco(b);
    if (images) {
      for (const IcoImage& img : *images) {
        ASSERT_EQ(img.argb.size(), static_cast<std::size_t>(img.width) * img.height * 4);
      }
    }
  }
}

}  // namespace
}  // namespace display
