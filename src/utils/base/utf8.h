#pragma once
// UTF-8 validation and encoding shared by the config file's readers and its writer, so that all agree byte for
// byte on what counts as invalid (and becomes U+FFFD). Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Length (2 to 4) of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte at s[i]
// does not start one (stray continuation byte, overlong form, surrogate, above U+10FFFF or cut
// short). Only called for bytes >= 0x80.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t c);

}  // namespace utils
