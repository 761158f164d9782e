#pragma once
// The tray side of the tray program: the icon with its title and tooltip, the menu and the menu
// listener that acts on clicks, and the icon updater that shows whether the module is busy.
//
// Threads: SysTray takes the calling (main) thread for the tray loop. onReady runs on the tray
// service's ready thread; it starts the icon updater and the menu listener, which live until the
// process ends. Window items, the show-on-start item and the shortcut item each run on a short
// thread of their own; opening a URL or folder and Exit run on the listener's thread.
//
// Ownership: the tray service and the TrayApp live until the process ends. After the loop quits
// the entry ends the process at once, while a window or a toggle may still be using them.
//
// Failure: an icon that cannot be loaded (missing, empty or undecodable) is logged as
// "Error loading icon: <error>" and quits the tray loop.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "display/tray/tray_service.h"
#include "utils/result.h"
#include "utils/task_group.h"

namespace display {

// `SysTray`: runs the tray loop on the session bus with onReady and onExit. Returns once the loop
// has quit and onExit has run, or with an error when there is no session bus or it was lost.
utils::Status SysTray();

class TrayApp {
 public:
  explicit TrayApp(TrayService& tray) : tray_(tray) {}
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Title, tooltip, icon, icon updater, menu, show-on-start title, listener, first window.
  void onReady();
  // Logs "Exiting...".
  void onExit();
  // Loads ExeDir/assets/<name> and makes it the tray icon; on failure logs, quits the tray loop
  // and returns false.
  bool SetIcon(const std::string& name);
  // Sets the show-on-start item's title and tooltip from the marker file.
  void determineShowToggle();
  // Flips the show-on-start setting; two toggles never interleave.
  void toggleShowOnStart();

 private:
  void updateIcon();
  void listen();

  TrayService& tray_;
  // Set by onReady before the listener starts; read-only afterwards.
  MenuItemId config_item_ = -1;
  std::optional<MenuItemId> browser_item_;
  MenuItemId logs_window_item_ = -1;
  MenuItemId web_log_item_ = -1;
  MenuItemId logs_folder_item_ = -1;
  MenuItemId shortcut_item_ = -1;
  MenuItemId itemToggleShowOnStart = -1;
  MenuItemId exit_item_ = -1;

  std::mutex toggle_mu_;  // held over a whole toggle
  std::thread updater_;   // started by onReady, runs until the process ends
  std::thread listener_;  // started by onReady, ends when the tray quits
  utils::TaskGroup tasks_;  // window items, shortcut and show-on-start toggle
};

}  // namespace display
