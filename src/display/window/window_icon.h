#pragma once
// The window's icon: the tray's icon file (IcoPath) decoded and handed to SDL, so task bars and
// window switchers show the picture the tray shows. Kept apart from the window's session code.
//
// Threads: call on the window's own thread, after the window exists. Failure: a file that cannot
// be read or decoded gives one log line and the window keeps the desktop's default icon.

#include <string>

#include <cstddef>
#include <vector>

#include "display/ico/ico_decode.h"

struct SDL_Window;

namespace display {

// The entry a window icon is made from: the largest, since desktops scale down better than up.
// Precondition: `images` is not empty.
std::size_t LargestIcoImage(const std::vector<IcoImage>& images);

void SetWindowIconFromTray(SDL_Window* window, const std::string& ico_path);

}  // namespace display
