#pragma once
// Config values as the editor's text and back: the text a value is edited as, and the whole
// number a text or value stands for. Pure functions, safe from any thread; nothing fails loudly
// (a text that is no whole number gives no value).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace config {

// The text an editor shows for a value: text as is, booleans and integers in words and digits,
// whole numbers below 1e15 in plain digits, other numbers in their shortest round-trip form,
// null as the empty text, lists and objects as compact JSON.
std::string ValueText(const ConfigValue& value);
// Integer value of a config value: integers themselves, numbers truncated toward zero (when
// finite and in range), texts that parse after trimming white space; otherwise nothing.
std::optional<std::int64_t> IntegerValue(const ConfigValue& value);

}  // namespace config
