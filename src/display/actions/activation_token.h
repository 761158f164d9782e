#pragma once
// The activation token a desktop panel hands over before a click (xdg-activation): the panel's
// proof that the user asked for what follows, which a Wayland compositor wants before it lets a
// window of ours come to the front. The tray item stores the latest token; whoever acts on the
// click takes it, once: a window being shown, or a program started for the user (the desktop
// opener), which gets it as XDG_ACTIVATION_TOKEN. A token is good for one activation, so taking
// it clears it.
//
// No D-Bus here: the window and the desktop actions use this without the tray's bus code.
// Threads: every function may be called from any thread. Nothing fails: without a token the
// callers simply carry on without one.

#include <optional>
#include <string>
#include <vector>

namespace display {

// Replaces the stored token (an empty one clears it).
void StoreActivationToken(std::string token);

// The stored token, which is cleared; nullopt when there is none.
std::optional<std::string> TakeActivationToken();

// The environment for a program started on behalf of the user's last click: the process
// environment with XDG_ACTIVATION_TOKEN set to the stored token (taken), or without that variable
// when there is none, since an inherited token was for our own start and is spent.
class ActivationEnvironment {
 public:
  ActivationEnvironment();
  ActivationEnvironment(const ActivationEnvironment&) = delete;
  ActivationEnvironment& operator=(const ActivationEnvironment&) = delete;

  // A null-terminated "NAME=value" array for execve/posix_spawn; valid while this object lives.
  char* const* envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Called right before a window is shown. SDL's Wayland driver activates a window it shows with
// XDG_ACTIVATION_TOKEN from the environment and then removes the variable, and that is its only
// way in; so when a token is stored and the window will be a Wayland one, the token is taken and
// put into the process environment. Nothing is done otherwise (on X11 the variable would only
// linger for SDL to ignore and for later children to inherit).
void ExportActivationTokenForWindow();

}  // namespace display
