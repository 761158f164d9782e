#include "display/window/desktop_scale.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace display {

namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<float> XftDpiFromResources(std::string_view resources) {
  std::optional<float> found;
  while (!resources.empty()) {
    const auto end = resources.find('\n');
    const std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != "Xft.dpi") continue;
    const std::string value(Trim(line.substr(colon + 1)));
    char* rest = nullptr;
    const float dpi = std::strtof(value.c_str(), &rest);
    // A later entry overrides an earlier one, as in the resource manager; a value that is no
    // density (empty, text, 0, absurd) is ignored and the screen's own size decides.
    if (rest != value.c_str() && *rest == '\0' && std::isfinite(dpi) && dpi >= 24 && dpi <= 960) {
      found = dpi;
    }
  }
  return found;
}

float ScaleForXftDpi(float dpi) { return std::clamp(dpi / 96.f, 1.f, 4.f); }

std::optional<float> XftDpiOfDisplay() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  // The resource string is the root window's RESOURCE_MANAGER as it was when this connection
  // opened, which is now.
  const char* resources = XResourceManagerString(display);
  std::optional<float> dpi;
  if (resources != nullptr) dpi = XftDpiFromResources(resources);
  XCloseDisplay(display);
  return dpi;
}

}  // namespace display
