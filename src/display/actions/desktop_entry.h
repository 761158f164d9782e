#pragma once
// The text of the program's desktop shortcut (a freedesktop Desktop Entry file) and the command it
// starts. Callable from any thread; only ShortcutCommand looks at the file system.
//
// Ordinary paths go into the file unchanged. A path holding characters that the format reserves
// (space, quotes, backslash, '%', '$', line breaks ...) is quoted and escaped as the format
// requires, so the shortcut still starts the program and a line break in a path cannot add
// lines of its own to the file.

#include <string>
#include <string_view>

namespace display {

// The command the shortcut starts for the program at `exe_path`. A program installed from the
// package (<prefix>/lib/keldo/<module>/<program> with <prefix>/bin/keldo-<module>-tray an
// executable file) is started through that wrapper, as its menu entry does: run directly, an
// installed program would take the read-only installation folder as its data root. Any other
// program is started as itself.
std::string ShortcutCommand(std::string_view exe_path);

// The id of the module's desktop entry (its file name without .desktop), also the program's app
// id on Wayland and the name of its autostart entry: "Keldo_Node" -> "org.keldo.Tray.Node".
std::string DesktopEntryId(std::string_view module_name);

// The shortcut file: Name, Exec and Icon filled in.
std::string DesktopEntryText(std::string_view name, std::string_view exec_path,
                             std::string_view icon_path);

// A value of type string: backslash, tab, line feed and carriage return written as \\ \t \n \r,
// and a leading space as \s (readers strip leading spaces).
std::string EscapeDesktopValue(std::string_view value);

// One argument of the Exec key, before EscapeDesktopValue: enclosed in double quotes when it holds
// a reserved character, with " ` $ and \ escaped inside the quotes; every % doubled.
std::string QuoteExecArgument(std::string_view argument);

}  // namespace display
