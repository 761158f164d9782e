#pragma once
// The tray program's one-instance rule: one tray per module and data root. Called on the main
// thread after the runtime settings exist and before the worker starts.

#include <memory>

#include "tray/single_instance.h"

namespace tray {

// When another tray program runs for the same module and data root, asks it to show its window,
// logs one line and ends the process with status 0. Otherwise returns the claim, which must live
// as long as the process (it answers later starts by opening this program's window). Without a
// session bus there is nothing to check and the result is empty.
std::unique_ptr<SingleInstance> EnsureSingleInstance();

}  // namespace tray
