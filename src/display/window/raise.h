#pragma once
// Bringing the window to the front. On X11, SDL 2.26 asks the window manager to activate the
// window with the time of the window's last input event, which is 0 while the window has had
// none (just opened, or raised from the tray icon): window managers log every such request as
// coming from a buggy client, and some put the window behind instead. Here the request carries
// the X server's current time, which is what the user's click on the icon meant. Elsewhere
// (Wayland) SDL's own raise, which uses the activation token, is used.
//
// Threads: the window's thread only (it drives SDL). Failure: none reported; a window manager
// may still refuse to activate.

struct SDL_Window;

namespace display {

void RaiseWindow(SDL_Window* window);

}  // namespace display
