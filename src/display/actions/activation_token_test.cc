// The activation token on its way to a window being shown: put into the environment only where
// SDL's Wayland driver will read it, and taken once.
#include "display/actions/activation_token.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace display {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void SetOrUnset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

// Given a stored token and each kind of session, the window gets the token in its environment
// exactly when it will be a Wayland window; otherwise the token stays stored and the
// environment untouched.
TEST(ActivationTokenTest, WindowGetsTheTokenOnlyOnWayland) {
  struct Case {
    const char* name;
    const char* display;
    const char* wayland_display;
    const char* sdl_driver;
    bool exported;
  } cases[] = {
      {"X11 session", ":5", nullptr, nullptr, false},
      {"Wayland with XWayland: X11 is preferred", ":5", "wayland-0", nullptr, false},
      {"Wayland only", nullptr, "wayland-0", nullptr, true},
      {"Wayland driver chosen by the user", ":5", "wayland-0", "wayland", true},
      {"X11 driver chosen by the user", nullptr, "wayland-0", "x11", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetOrUnset("DISPLAY", c.display);
    SetOrUnset("WAYLAND_DISPLAY", c.wayland_display);
    SetOrUnset("SDL_VIDEODRIVER", c.sdl_driver);
    unsetenv("XDG_ACTIVATION_TOKEN");
    StoreActivationToken("token-1");

    ExportActivationTokenForWindow();
    if (c.exported) {
      EXPECT_EQ(Env("XDG_ACTIVATION_TOKEN"), "token-1");
      EXPECT_EQ(TakeActivationToken(), std::nullopt) << "a token is good for one activation";
    } else {
      EXPECT_EQ(Env("XDG_ACTIVATION_TOKEN"), std::nullopt);
      EXPECT_EQ(TakeActivationToken(), "token-1");
    }
  }
  // Without a token nothing is exported, whatever the session.
  SetOrUnset("DISPLAY", nullptr);
  unsetenv("XDG_ACTIVATION_TOKEN");
  ExportActivationTokenForWindow();
  EXPECT_EQ(Env("XDG_ACTIVATION_TOKEN"), std::nullopt);
}

}  // namespace
}  // namespace display
