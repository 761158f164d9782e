#pragma once
// Starting the tray program at login: an XDG autostart entry (<config>/autostart/<desktop id>.
// desktop) that the desktop session runs when the user logs in. The entry file is the only
// state: nothing is cached, every call reads the file system again.
//
// <config> is $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config. Inside the
// sandbox that variable names the sandbox's own folder, which no session reads, so the host's
// $HOME/.config is used there, and the entry starts the program through the sandbox's launcher.
// Callable from any thread; failures are returned, and logged by the menu's toggle.

#include <string>
#include <string_view>

#include "utils/base/result.h"

namespace display {

inline constexpr const char* kStartAtLoginText = "Start at Login";

// Where the entry of the running program goes; empty when neither variable gives a place.
std::string AutostartEntryPath();

// The entry's text for the program named `name` started by `exec` (one path or command, quoted
// as the format needs).
std::string AutostartEntryText(std::string_view name, std::string_view exec);

// True when the entry exists and the session would run it (the user did not turn it off in the
// session's settings, which mark it Hidden or disabled rather than removing it).
bool IsStartedAtLogin();

// Writes the entry (enable) or removes it (disable); removing a missing entry is no error.
utils::Status SetStartAtLogin(bool enable);

}  // namespace display
