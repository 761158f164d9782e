#include "display/actions/activation_token.h"

#include <stdlib.h>

#include <string_view>
#include <utility>

#include "utils/base/environment.h"
#include "utils/base/mutex.h"

namespace display {
namespace {

constexpr std::string_view kTokenVariable = "XDG_ACTIVATION_TOKEN";

utils::Mutex token_mu;
std::optional<std::string>& Token() EXCLUSIVE_LOCKS_REQUIRED(token_mu) {
  // Never destroyed: a window or opener thread may take it while the process ends.
  static auto* token = new std::optional<std::string>();
  return *token;
}

// The window prefers X11 whenever a display is there (see the window's driver hint), unless the
// user picked a driver; only SDL's Wayland driver reads the token.
bool WindowWillBeWayland() {
  if (const char* driver = getenv("SDL_VIDEODRIVER")) {
    return std::string_view(driver).starts_with("wayland");
  }
  const char* display = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (display == nullptr || *display == '\0') && wayland != nullptr && *wayland != '\0';
}

}  // namespace

void StoreActivationToken(std::string token) {
  utils::MutexLock lock(&token_mu);
  if (token.empty()) {
    Token().reset();
  } else {
    Token() = std::move(token);
  }
}

std::optional<std::string> TakeActivationToken() {
  utils::MutexLock lock(&token_mu);
  return std::exchange(Token(), std::nullopt);
}

ActivationEnvironment::ActivationEnvironment() {
  for (std::string& entry : utils::ProcessEnvironment()) {
    if (utils::EnvName(entry) == kTokenVariable) continue;
    entries_.push_back(std::move(entry));
  }
  if (std::optional<std::string> token = TakeActivationToken()) {
    entries_.push_back(std::string(kTokenVariable) + "=" + *token);
  }
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

void ExportActivationTokenForWindow() {
  if (!WindowWillBeWayland()) return;
  std::optional<std::string> token = TakeActivationToken();
  if (!token) return;
  // SDL takes the variable out again when it shows the window.
  (void)setenv(std::string(kTokenVariable).c_str(), token->c_str(), 1);
}

}  // namespace display
