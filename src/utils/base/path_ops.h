#pragma once
// Lexical path operations on byte strings, so that derived paths match byte for byte: nothing
// here touches the file system. Pure functions, callable from any thread.

#include <initializer_list>
#include <string>
#include <string_view>

namespace utils {

// Collapses repeated "/", drops "." elements, lets ".." remove the element before it (at the
// root it is dropped) and trims a trailing "/" except for the root itself. An empty result is ".".
std::string CleanPath(std::string_view path);

// Puts "/" between the non-empty elements and cleans the result; all elements empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The path without its last element, cleaned: "/" for a path directly under the root, "." for a
// bare name.
std::string ParentDir(std::string_view path);

// The last element after splitting at "/" (the whole text when it holds no "/").
std::string_view BaseName(std::string_view path);

}  // namespace utils
