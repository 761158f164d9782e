#pragma once
// Writing the config file's text: the output key order and the encoder for the file's exact
// format (ECMAScript number text, the HTML-safe string escapes, nested objects sorted, two-space
// indentation, no trailing line break). Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "utils/base/result.h"

namespace config {

// Keys of existingOrder that config holds, first occurrence only, then the remaining keys of
// config in ascending byte-wise order. Holds every key of config exactly once.
std::vector<std::string> buildOrder(const std::vector<std::string>& existingOrder,
                                    const ConfigMap& config);

// One write's pairing of a map with its output order. Refers to the caller's data, owns nothing.
struct orderedConfig {
  const std::vector<std::string>& order;
  const ConfigMap& data;

  // Compact JSON: the keys of `order` that `data` holds, in that order. Fails on a number that
  // JSON cannot hold (NaN, infinities).
  utils::Result<std::string> MarshalJSON() const;
};

// The file's new text: buildOrder, MarshalJSON, then IndentJSON. The error's message is the
// encoder's text alone (callers add their prefix).
utils::Result<std::string> marshalConfigWithOrder(const ConfigMap& config,
                                                  const std::vector<std::string>& existingOrder);

// Re-indents compact JSON (no white space outside strings) with two spaces per level.
std::string IndentJSON(std::string_view compact);

// Encoders of single values, appended to `out`.
// The shortest text that reads back as `value`, in ECMAScript Number-to-String form, except that
// negative zero is "-0". False (nothing appended) for NaN and infinities.
bool AppendJSONNumber(std::string& out, double value);
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace config
