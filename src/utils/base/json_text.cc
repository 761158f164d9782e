/*
 * Turns config file text into input for a strict JSON parser. PrepareConfigJSON refuses a leading
 * byte-order mark or any NUL byte with a line-and-column error from ParseErrorAt, then hands the
 * text to CleanJSONText. That function walks the bytes once, tracking only whether it is inside a
 * string. Outside a string it rewrites a bare -0; inside, it keeps paired surrogate escapes and
 * well-formed UTF-8 (checked with Utf8SequenceLength) and swaps each lone surrogate escape or bad
 * byte for the replacement.
 */
#include "utils/base/json_text.h"

#include <cstdint>
#include <optional>

#include "utils/base/utf8.h"

namespace utils {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reads four hex digits of either case at `pos`, giving 0..0xFFFF; too few bytes left or any
// non-hex byte gives nullopt, e.g. "00e9" gives 0xE9.
std::optional<std::uint32_t> ParseHex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool IsNumberContinuation(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E';
}

// "parse error at line L, column C: what" for the byte at `pos`, counted as the parser counts.
Error ParseErrorAt(std::string_view text, std::size_t pos, const std::string& what) {
  const std::string_view before = text.substr(0, pos);
  std::size_t line = 1;
  for (char c : before) line += c == '\n' ? 1 : 0;
  const std::size_t line_start = before.find_last_of('\n');
  const std::size_t column = pos - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return Error{"parse error at line " + std::to_string(line) + ", column " +
               std::to_string(column) + ": " + what};
}

}  // namespace

Result<std::string> PrepareConfigJSON(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    return ParseErrorAt(text, 0, "byte-order mark before the value");
  }
  // JSON has no place for a NUL byte: not as white space, nor raw inside a string.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return ParseErrorAt(text, nul, "NUL byte");
  }
  return CleanJSONText(text);
}

std::string CleanJSONText(std::string_view text) {
  return CleanJSONText(text, kReplacementUtf8, nullptr);
}

std::string CleanJSONText(std::string_view text, std::string_view replacement,
                          bool* strings_changed) {
  bool changed = false;
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
                 (i + 2 == text.size() || !IsNumberContinuation(text[i + 2]))) {
        // Only a "-0" followed by the end or a byte that cannot continue a number: "[-0]" becomes
        // "[-0.0]", while "-05" and "-0.5" are copied as they are. Other bytes outside strings,
        // non-ASCII ones included, are copied unchanged.
        out += "-0.0";
        i += 2;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == 'u') {
        const std::optional<std::uint32_t> unit = ParseHex4(text, i + 2);
        if (unit && IsHighSurrogate(*unit) && i + 7 < text.size() && text[i + 6] == '\\' &&
            text[i + 7] == 'u') {
          const std::optional<std::uint32_t> low = ParseHex4(text, i + 8);
          if (low && IsLowSurrogate(*low)) {
            out.append(text.substr(i, 12));
            i += 12;
            continue;
          }
        }
        if (unit && (IsHighSurrogate(*unit) || IsLowSurrogate(*unit))) {
          out += replacement;
          changed = true;
          i += 6;
          continue;
        }
      }
      // Any other escape is copied as two bytes; the parser judges it.
      out.append(text.substr(i, 2));
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
    } else if (const std::size_t len = Utf8SequenceLength(text, i); len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Each invalid byte gets its own replacement, so a sequence cut short by the closing quote
      // becomes a replacement and the quote still ends the string.
      out += replacement;
      changed = true;
      ++i;
    }
  }
  if (strings_changed != nullptr) *strings_changed = changed;
  return out;
}

}  // namespace utils
