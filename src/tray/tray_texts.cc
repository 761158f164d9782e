/*
 * Turns a module's state and app events into the tray's words: a one-line status for the tooltip,
 * and the app name, summary and body of a desktop notification, all computed from the arguments
 * alone.
 */
#include "tray/tray_texts.h"

#include "utils/runtime/settings.h"

namespace tray {

std::string StatusDescription(const ModuleState& state) {
  if (!state.running) return "Stopped";
  std::string text = "Running";
  // The connection part appears only when shows_connection is set, so a running, connected module
  // without it reads just "Running".
  if (state.shows_connection) text += state.connected ? " · Connected" : " · Disconnected";
  if (state.processing) text += " · Processing";
  return text;
}

display::DesktopNotification NotificationFor(const utils::AppEvent& event,
                                    const std::string& module_name) {
  const std::string app = utils::DisplayName(module_name);
  switch (event.kind) {
    case utils::AppEventKind::kWorkerStopped: {
      // A negative exit_status means a signal; for example, 3 gives "The module ended with exit
      // status 3." before the closing notice.
      const std::string how = event.exit_status < 0
                                  ? "The module was ended by a signal."
                                  : "The module ended with exit status " +
                                        std::to_string(event.exit_status) + ".";
      return {app, app + " stopped", how + " " + app + " closes in 10 seconds."};
    }
    case utils::AppEventKind::kWorkerStartFailed:
      return {app, app + " could not start", event.detail};
    case utils::AppEventKind::kConfigSaveFailed:
      return {app, "Settings not saved", event.detail};
  }
  return {app, app, event.detail};
}

}  // namespace tray
