/*
 * Byte-wise ASCII helpers; folding and case-blind comparison all go through AsciiLower, which
 * changes only 'A'..'Z'.
 */
#include "utils/base/text.h"

#include <charconv>

namespace utils {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Returns a view into `text`, valid only as long as it is; empty or all-space input gives an empty
// view.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // This check is what refuses "+-5": without it, the "-5" left after the '+' would reach
  // from_chars and parse.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes "-" but not "+", and parsing with the sign keeps the most negative value
  // in range.
  std::string signed_digits = negative ? "-" : "";
  signed_digits.append(digits);
  std::int64_t value = 0;
  const char* end = signed_digits.data() + signed_digits.size();
  auto [stop, ec] = std::from_chars(signed_digits.data(), end, value);
  // Out-of-range input such as "9223372036854775808" sets `ec`, giving nullopt rather than a
  // wrapped number.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace utils
