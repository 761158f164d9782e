#pragma once
// What the tray says about the module: the tooltip's state line and the texts of the desktop
// notifications. Pure functions over values, so every wording is tested without a bus.
// Threads: any. Failure: none.

#include <optional>
#include <string>

#include "display/tray_icon/sni_notifier.h"
#include "utils/runtime/app_events.h"
#include "utils/supervision/module_state.h"

namespace tray {

using utils::ModuleState;

// The state the window's badges show, as one line: "Running · Connected · Processing",
// "Running · Disconnected", "Stopped".
std::string StatusDescription(const ModuleState& state);

// The notification for an event, from the module's name.
display::DesktopNotification NotificationFor(const utils::AppEvent& event, const std::string& module_name);

}  // namespace tray
