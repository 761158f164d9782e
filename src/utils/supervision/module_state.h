#pragma once
// The module's state as the user sees it (the window's badges, the tray's icon and tooltip):
// one reading of the supervisor's and the output reader's flags, so both show the same thing.
// Threads: any. Failure: none.

#include <cstdint>
#include <functional>

namespace utils {

struct ModuleState {
  bool running = false;
  bool connected = false;   // only while running: a stopped worker is connected to nothing
  // The module's own flag, which the supervisor clears when the worker ends; the icon follows it.
  bool processing = false;
  bool shows_connection = false;  // the node module has a server connection; the server has none
  bool operator==(const ModuleState&) const = default;
};

// Reads the flags now. `shows_connection` comes from the module's name.
ModuleState ReadModuleState();

// Change events, so a reader can sleep until something changed instead of polling: whoever
// changes a flag behind ReadModuleState (the output reader's status lines, the supervisor at a
// worker's start and end) calls NotifyModuleStateChanged, which calls every listener, in the
// order they were added, on the caller's thread (the tray's icon updater and the window host
// each add their own). A listener must be quick and must not call back in here. Removing one
// waits for a call in progress, so after RemoveModuleStateListener returns it is never called
// again.
using ModuleStateListenerId = std::uint64_t;
ModuleStateListenerId AddModuleStateListener(std::function<void()> listener);
void RemoveModuleStateListener(ModuleStateListenerId id);
void NotifyModuleStateChanged();

}  // namespace utils
