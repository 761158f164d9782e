#pragma once
// The tray side of the tray program: the icon with its title and tooltip, the menu and the menu
// listener that acts on clicks, and the icon updater that shows whether the module is busy. The
// updater sleeps until the module's state changes (utils::SetModuleStateListener): no polling.
//
// Threads: SysTray takes the calling (main) thread for the tray loop. onReady runs on the tray
// service's ready thread; it starts the icon updater and the menu listener, which live until the
// process ends. The show-on-start, start-at-login and shortcut items each run on a short
// thread of their own; opening a URL or folder, a window and Exit run on the listener's thread
// (a window opens in a process of its own, window_host.h, so asking for one returns at once).
//
// Ownership: the tray service and the TrayApp live until the process ends. After the loop quits
// the entry ends the process at once, while a window or a toggle may still be using them. (Tests
// do destroy a TrayApp: after the tray quit, the destructor stops the updater and joins every
// thread it started.)
//
// Failure: an icon that cannot be loaded (missing, empty or undecodable) is logged as
// "Error loading icon: <error>" and quits the tray loop. The icon theme beside the icons
// (assets/icons) is optional: without it the icon is given as pictures only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "display/actions/actions.h"
#include "display/actions/show_on_start.h"
#include "display/tray_icon/tray_service.h"
#include "display/window_link/window_host.h"
#include "utils/base/mutex.h"
#include "utils/base/result.h"
#include "utils/base/task_group.h"

namespace display {

// `SysTray`: runs the tray loop on the session bus with onReady and onExit. Returns once the loop
// has quit and onExit has run, or with an error when there is no session bus or it was lost.
utils::Status SysTray();

// What the menu's items and the first window do: the program's own actions, or recorded ones in
// tests of the menu.
struct TrayActions {
  std::function<void()> show_config_window = [] { OpenWindow(kConfigTab); };
  std::function<void()> show_logs_window = [] { OpenWindow(kLogsTab); };
  // A click on the icon itself (the primary action): the window on its last tab, brought to the
  // front. Also the way back when no tray shows the icon.
  std::function<void()> show_window = [] { OpenWindow(kLastTab); };
  std::function<void(const std::string&)> open = OpenWithDesktop;
  std::function<void()> show_web_log = showWebLog;
  std::function<void()> open_log_location = openLogLocation;
  std::function<void()> create_desktop_shortcut = CreateDesktopShortcut;
  std::function<void()> exit = ExitNode;
  std::function<void()> create_window = OpenStartWindow;
  // What the window's process is told: the module's state changed; whether a tray shows the icon.
  std::function<void()> window_state_changed = TellWindowStateChanged;
  std::function<void(bool)> tray_icon_shown = TellWindowTrayIconShown;
  std::function<std::uint64_t()> windows_started = WindowsStarted;
};

class TrayApp {
 public:
  explicit TrayApp(TrayService& tray, TrayActions actions = {})
      : tray_(tray), actions_(std::move(actions)) {}
  ~TrayApp();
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
  // Writes or removes the autostart entry, then shows the entry's real state.
  void toggleStartAtLogin();

 private:
  void updateIcon();
  void FollowTrayPresence(bool shown, std::chrono::steady_clock::duration since_ready);
  void listen();

  TrayService& tray_;
  const TrayActions actions_;
  // Set by onReady before the listener starts; read-only afterwards.
  MenuItemId config_item_ = -1;
  std::optional<MenuItemId> browser_item_;
  MenuItemId logs_window_item_ = -1;
  MenuItemId web_log_item_ = -1;
  MenuItemId logs_folder_item_ = -1;
  MenuItemId shortcut_item_ = -1;
  MenuItemId itemToggleShowOnStart = -1;
  MenuItemId start_at_login_item_ = -1;
  MenuItemId exit_item_ = -1;

  utils::Mutex toggle_mu_;  // held over a whole toggle of either setting
  utils::Mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  bool stop_ GUARDED_BY(stop_mu_) = false;  // set only by the destructor
  bool start_window_checked_ = false;       // used by the updater thread only
  // the module's state or the tray's presence changed since the update
  bool state_changed_ GUARDED_BY(stop_mu_) = false;
  std::thread updater_;   // started by onReady, runs until the process ends
  std::thread listener_;  // started by onReady, ends when the tray quits
  utils::TaskGroup tasks_;  // shortcut and the two toggles
};

}  // namespace display
