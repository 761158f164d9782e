/*
 * Turns exact bytes into text for the toolkit's three uses. ShownText and ClipboardText both go
 * through Replaced, differing only in which ASCII bytes their predicate swaps for U+FFFD, while
 * EditableText just drops NULs. Replaced appends ASCII runs a whole substring at a time and checks
 * only non-ASCII leads with Utf8SequenceLength. NextCodePoint reads one character at a time.
 */
#include "display/window/widget_text.h"

#include "utils/base/utf8.h"

namespace display {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// `length` must be 1 to 4, as Utf8SequenceLength gives; the lead's marker bits are masked off.
// Example: "\xD0\x9F" gives ((0xD0 & 0x1F) << 6) | (0x9F & 0x3F) = 0x400 | 0x1F = 0x41F.
char32_t Decode(std::string_view s, std::size_t i, std::size_t length) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  switch (length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Copies `exact`, putting U+FFFD for each byte `replace` picks and for each byte that starts no
// well-formed UTF-8. Most texts are plain ASCII that keeps every byte: one pass, one copy.
template <typename Replace>
std::string Replaced(std::string_view exact, Replace replace) {
  std::string out;
  out.reserve(exact.size());
  for (std::size_t i = 0; i < exact.size();) {
    std::size_t run = i;
    while (run < exact.size() && static_cast<unsigned char>(exact[run]) < 0x80 &&
           !replace(static_cast<unsigned char>(exact[run]))) {
      ++run;
    }
    out.append(exact.substr(i, run - i));
    i = run;
    if (i == exact.size()) break;
    const auto lead = static_cast<unsigned char>(exact[i]);
    // An ASCII byte that stopped the run is one `replace` picked.
    if (lead < 0x80) {
      utils::AppendUtf8(out, kReplacement);
      ++i;
      continue;
    }
    const std::size_t length = utils::Utf8SequenceLength(exact, i);
    // A length of 0 replaces only the lead byte, so the bytes after it are checked afresh.
    if (length == 0) {
      utils::AppendUtf8(out, kReplacement);
      ++i;
    } else {
      out.append(exact.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace

// `i` must be below s.size(); s[i] is read without a check.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  const std::size_t length = utils::Utf8SequenceLength(s, i);
  if (length == 0) {
    ++i;
    return kReplacement;
  }
  const char32_t c = Decode(s, i, length);
  i += length;
  return c;
}

std::string ShownText(std::string_view exact) {
  return Replaced(exact, [](unsigned char b) {
    return (b < 0x20 && b != '\t' && b != '\r') || b == 0x7F;
  });
}

std::string ClipboardText(std::string_view exact) {
  return Replaced(exact, [](unsigned char b) { return b == 0; });
}

std::string EditableText(std::string_view exact) {
  std::string out(exact);
  // Every NUL goes, so "a\0b" becomes "ab".
  std::erase(out, '\0');
  return out;
}

}  // namespace display
