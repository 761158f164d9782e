#pragma once
// Text as the window's toolkit can hold it. The toolkit stores characters in 16 bits and turns
// everything above U+FFFF into U+FFFD, and it cuts a text at a NUL byte. Every text the window
// draws or edits therefore passes through ToWidgetText, which swaps each unit the toolkit would
// damage for a private-use code point (U+E000 to U+F8FF) standing for exactly those bytes;
// FromWidgetText swaps them back. A text that went in comes out byte for byte, so an editor the
// user never typed into gives back exactly what it was given, and a typed character leaves the
// rest of the text untouched. The fonts draw each standing-in code point with the glyph of what
// it stands for (GlyphFor).
//
// Why one table for the whole process and not one per field: a code point is drawn through the
// font atlas, which is shared by every text on screen, so a stand-in must mean the same thing
// everywhere. The table only grows; it holds at most 6400 distinct units (the private-use
// block), far beyond any real config or log screen. Past that, a new unit cannot be held: the
// text reports itself incomplete and editors show it read-only rather than damage it.
//
// Threads: any; the table is guarded. Nothing fails loudly.

#include <string>
#include <string_view>

namespace display {

// Units swapped for a stand-in: code points above U+FFFF, private-use code points (so that a
// stand-in is never ambiguous), C0 control characters but tab and carriage return (which the
// toolkit keeps and draws as space and nothing) and DEL (a NUL would cut the text, a line feed
// break a one-line editor), and every byte that does not start well-formed UTF-8.
struct WidgetText {
  std::string text;      // valid UTF-8 of code points up to U+FFFF, without control bytes
  bool complete = true;  // false when the table was full: some units became U+FFFD
};

WidgetText ToWidgetText(std::string_view exact);
// Stand-ins back to their bytes; everything else as it is, NUL bytes dropped.
std::string FromWidgetText(std::string_view widget);

// The character to draw for `code_point` of a widget text: what a stand-in stands for (U+FFFD
// for control and invalid bytes), any other code point itself.
char32_t GlyphFor(char32_t code_point);

// Decodes the UTF-8 code point at s[i] and advances i; a byte that starts no well-formed
// sequence gives U+FFFD and advances by one.
char32_t NextCodePoint(std::string_view s, std::size_t& i);

}  // namespace display
