#pragma once
// The scale the user chose for the desktop, as toolkits read it on X11: the `Xft.dpi` resource
// the desktop writes into the screen's resources (RESOURCE_MANAGER on the root window, what
// `xrdb` sets). 96 dpi is 1. Desktops write 144 for 150 % and 192 for 200 %; the physical size
// of the screen is only the fallback (window.cc), as it is for other toolkits.
//
// Threads: any; XftDpiOfDisplay opens a connection of its own for the call.

#include <optional>
#include <string_view>

namespace display {

// The value of `Xft.dpi` in a resource database's text ("name:\tvalue" lines), when it is a
// believable density; nothing when it is absent or not a number.
std::optional<float> XftDpiFromResources(std::string_view resources);

// Pixels per dp for a chosen `Xft.dpi`: dpi / 96, kept within the window's range 1 to 4.
float ScaleForXftDpi(float dpi);

// `Xft.dpi` of the X display `DISPLAY` names, read from its root window now; nothing without
// an X display or without the resource.
std::optional<float> XftDpiOfDisplay();

}  // namespace display
