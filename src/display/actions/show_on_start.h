#pragma once
// The show-on-start setting (the presence of a marker file in the configs folder) and the
// desktop shortcut. Nothing is cached: every call reads the file system again.

#include <string>

#include "utils/base/result.h"

namespace display {

inline constexpr const char* showText = "Show Window on Start";
inline constexpr const char* hideText = "Hide Window on Start";

// True when the window is to stay closed at start: the marker exists, or its status cannot be
// read for a reason other than "no such file".
bool isHiddenOnStart();

utils::Status CreateFile(const std::string& path);
utils::Status DeleteFile(const std::string& path);
void showOnStart();
void hideOnStart();

// The title the show-on-start menu item carries for the marker's current state.
std::string ShowToggleText();

// Writes ~/Desktop/<ModuleName>.desktop; failures are printed on standard output only.
void CreateDesktopShortcut();

}  // namespace display
