#pragma once
// The one rule by which the module config file's text becomes JSON for this program's readers
// (the config store and the webUIPort reader), so both accept and refuse the same files: the text
// must be one JSON value with nothing else before or after it, so a byte-order mark or a NUL byte
// anywhere is an error; inside strings, bytes that are not valid UTF-8 and unpaired surrogate
// escapes become U+FFFD instead of failing the file. Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/base/result.h"

namespace utils {

// More than this is not a config file but a fault (a link to an endless device, a runaway
// writer): an error, not an allocation.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{64} << 20;

// `text` made ready for nlohmann's strict parser: CleanJSONText of it, or an error naming where
// a byte-order mark or a NUL byte stands ("parse error at line 3, column 8: NUL byte"). The
// parser would skip the one silently and take the other as the end of the text.
Result<std::string> PrepareConfigJSON(std::string_view text);

// A copy of `text` that nlohmann accepts wherever the file itself is sound JSON: inside strings,
// each byte that is not part of valid UTF-8 and each \u escape of an unpaired surrogate becomes
// U+FFFD; outside strings, the integer -0 becomes -0.0 (nlohmann reads -0 as
// the integer 0 and would lose the sign). Everything else is copied unchanged.
std::string CleanJSONText(std::string_view text);

// The same with `replacement` (valid UTF-8, no quote or backslash) in place of U+FFFD; sets
// `*strings_changed` (when given) to whether any string's text was replaced somewhere. Cleaning
// with two different replacements and comparing the results finds which values changed.
std::string CleanJSONText(std::string_view text, std::string_view replacement,
                          bool* strings_changed);

}  // namespace utils
