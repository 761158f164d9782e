#pragma once
// Text rules of the tray protocols: tooltip text goes into host markup, menu labels carry
// mnemonic underscores. Pure functions, callable from any thread.

#include <string>
#include <string_view>

namespace display {

// Escapes &, < and > so hosts that render tooltips as markup show the text as given.
std::string EscapeMarkup(std::string_view text);

// Doubles every "_" so a menu label shows its underscores instead of turning the next character
// into an access key.
std::string DoubleUnderscores(std::string_view label);

}  // namespace display
