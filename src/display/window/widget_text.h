#pragma once
// Text between exact bytes and the window's toolkit. The toolkit holds every Unicode character
// (32-bit characters), so values are shown, edited, copied and pasted as they are; what it
// cannot carry is a NUL (its buffers are C strings), a byte that is not UTF-8, and control
// characters, which it has no glyph for. These helpers make the text for each use:
// - ShownText, for drawing: control characters (but tab and carriage return, which the toolkit
//   draws as space and nothing), DEL and invalid bytes are drawn as U+FFFD;
// - ClipboardText, for copying: exact, but NUL and invalid bytes become U+FFFD (the clipboard
//   takes a C string of UTF-8);
// - EditableText, an editor's buffer: the value without its NUL bytes. The editor writes a value
//   back only when the user edits it, so a value holding a NUL stays as it was until then.
//
// Threads: any; no state. Nothing fails.

#include <cstddef>
#include <string>
#include <string_view>

namespace display {

std::string ShownText(std::string_view exact);
std::string ClipboardText(std::string_view exact);
std::string EditableText(std::string_view exact);

// Decodes the UTF-8 code point at s[i] and advances i; a byte that starts no well-formed
// sequence gives U+FFFD and advances by one.
char32_t NextCodePoint(std::string_view s, std::size_t& i);

}  // namespace display
