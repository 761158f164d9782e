#pragma once
// Small text helpers shared by every library: ASCII case folding, trimming of ASCII white space
// and strict parsing of a base-10 64-bit integer. Pure functions, safe from any thread. Bytes
// outside ASCII pass unchanged: these never fold or trim Unicode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// 'A'..'Z' become 'a'..'z'; every other byte is returned as it is.
char AsciiLower(char c);
// `text` with AsciiLower applied to every byte.
std::string AsciiLowered(std::string_view text);
// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// `text` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

// An optional "+" or "-" followed by ASCII digits only (no spaces), within the signed 64-bit
// range; anything else gives nullopt.
std::optional<std::int64_t> ParseInt64(std::string_view text);

}  // namespace utils
