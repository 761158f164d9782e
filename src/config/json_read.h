#pragma once
// Reading the config file's text: the whole text as one ConfigMap, and the order of its top-level
// keys. Both run nlohmann's SAX parser over a cleaned copy of the text (utils::CleanJSONText), so
// a file the module wrote with broken UTF-8 or lone surrogate escapes still loads, and the keys
// read here match the keys the order is taken from. Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "utils/base/result.h"

namespace config {

// Deeper nesting is refused as a parse error: the value tree, the writer and the destructors all
// recurse, and a hostile file must not overflow the stack of the task that reads it.
inline constexpr std::size_t kMaxNestingDepth = 1000;

// The text as one JSON value: a top-level object gives its members (the last of a repeated key
// wins), null gives an empty map; any other value, trailing text, a byte-order mark, a NUL byte
// anywhere (utils::PrepareConfigJSON, the rule the webUIPort reader shares), a number
// beyond the double range or nesting deeper than kMaxNestingDepth is an error. Every number
// becomes a double. The error's message is the parser's text alone (callers add their prefix).
utils::Result<ConfigMap> ParseConfigJSON(std::string_view text);

// The top-level keys whose key or value, as ParseConfigJSON reads `text`, is not what the file
// holds: somewhere in it a byte that is not part of valid UTF-8 or an escape of an unpaired
// surrogate was read as U+FFFD. The keys as read (with U+FFFD), in byte-wise order; empty when
// every text is exact or `text` does not parse.
std::vector<std::string> KeysNotAsStored(std::string_view text);

// The top-level keys of `data` in file order, repeats included, up to the first syntax fault;
// empty when `data` does not start with an object. Text after the object is never looked at.
std::vector<std::string> extractJSONKeyOrder(std::string_view data);

}  // namespace config
