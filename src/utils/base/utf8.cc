/*
 * Checks and writes UTF-8 byte by byte. Utf8SequenceLength judges a lead byte and its followers
 * against fixed ranges; AppendUtf8 encodes a code point by how many bits it needs.
 */
#include "utils/base/utf8.h"

namespace utils {

namespace {

bool InRange(std::string_view s, std::size_t i, unsigned char lo, unsigned char hi) {
  // A position past the end counts as out of range, so a sequence cut short by the end of `s`
  // gives 0.
  if (i >= s.size()) return false;
  const auto b = static_cast<unsigned char>(s[i]);
  return b >= lo && b <= hi;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  // `i` must lie within `s`. Leads 0x80..0xC1 and 0xF5..0xFF reach the final return 0: stray
  // continuations, overlong two-byte forms and leads past the four-byte range.
  const auto b = static_cast<unsigned char>(s[i]);
  // The second byte's range depends on the lead byte; it is what rules out overlong forms,
  // surrogates (ED A0..BF) and code points above U+10FFFF (F4 90..).
  if (b >= 0xC2 && b <= 0xDF) return InRange(s, i + 1, 0x80, 0xBF) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return InRange(s, i + 1, lo, hi) && InRange(s, i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return InRange(s, i + 1, lo, hi) && InRange(s, i + 2, 0x80, 0xBF) &&
                   InRange(s, i + 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Example: 0xE9 is below 0x800, so it becomes 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | 0x29 =
    // 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace utils
