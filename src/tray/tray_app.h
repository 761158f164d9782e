#pragma once
// The tray application: the icon with its title and tooltip, the menu and the menu listener that
// acts on clicks, and the icon updater that shows whether the module is busy. The updater sleeps
// until the module's state changes (utils::AddModuleStateListener): no polling.
//
// The menu is a table (MenuRows): each row is a label, a tooltip, a kind and an action, so a new
// item is one row.
//
// Threads: SysTray takes the calling (main) thread for the tray loop. onReady runs on the tray
// service's ready thread; it starts the icon updater and the menu listener, which live until the
// process ends. Rows of kind kTask and kCheck run on a short thread of their own; the others run
// on the listener's thread and return at once (a window opens in a process of its own,
// window_host.h; the desktop opener waits for its program on a task of its own), so the menu and
// Exit answer while any number of them are under way.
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
#include <vector>

#include "display/actions/actions.h"
#include "display/actions/show_on_start.h"
#include "display/tray_icon/tray_service.h"
#include "display/window_link/window_host.h"
#include "utils/base/mutex.h"
#include "utils/base/result.h"
#include "utils/base/task_group.h"
#include "utils/supervision/module_state.h"

namespace tray {

using display::MenuItemId;
using display::TrayService;

// `SysTray`: runs the tray loop on the session bus with onReady and onExit. Returns once the loop
// has quit and onExit has run, or with an error when there is no session bus or it was lost.
utils::Status SysTray();

// What the menu's items and the first window do: the program's own actions, or recorded ones in
// tests of the menu.
struct TrayActions {
  std::function<void()> show_config_window = [] { display::OpenWindow(display::WindowTab::kConfiguration); };
  std::function<void()> show_logs_window = [] { display::OpenWindow(display::WindowTab::kLogs); };
  // A click on the icon itself (the primary action): the window on its last tab, brought to the
  // front. Also the way back when no tray shows the icon.
  std::function<void()> show_window = [] { display::OpenWindow(display::kLastTab); };
  // The desktop opener's actions; each returns at once (the opener runs on a task of its own).
  std::function<void(const std::string&)> open = display::OpenWithDesktop;
  std::function<void()> show_web_log = display::showWebLog;
  std::function<void()> open_log_location = display::openLogLocation;
  std::function<void()> create_desktop_shortcut = display::CreateDesktopShortcut;
  std::function<void()> exit = display::ExitNode;
  std::function<void()> create_window = display::OpenStartWindow;
  // What the window's process is told: whether a tray shows the icon. (The module's state it
  // hears itself: the window host is a listener of its own.)
  std::function<void(bool)> tray_icon_shown = display::TellWindowTrayIconShown;
  std::function<std::uint64_t()> windows_started = display::WindowsStarted;
};

// One item of the tray menu.
struct MenuRow {
  enum class Kind {
    kInline,  // acts on the listener's thread; the action must return at once
    kTask,    // acts on a short thread of its own (it may wait: a file, a toggle)
    kCheck,   // a check box; acts like kTask and sets its own check mark
  };
  std::string label;
  std::string tooltip;
  Kind kind = Kind::kInline;
  std::function<void()> action;
  bool checked = false;      // kCheck: the state at start
  MenuItemId* id = nullptr;  // where the item's id is kept, for a row that changes later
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
  // The menu, top to bottom: the one place that says which items there are and what they do.
  std::vector<MenuRow> MenuRows();

  TrayService& tray_;
  const TrayActions actions_;
  // Set by onReady before the listener starts; read-only afterwards.
  struct Item {
    MenuItemId id;
    MenuRow::Kind kind;
    std::string label;
    std::function<void()> action;
  };
  std::vector<Item> items_;
  MenuItemId itemToggleShowOnStart = -1;
  MenuItemId start_at_login_item_ = -1;

  utils::Mutex toggle_mu_;  // held over a whole toggle of either setting
  utils::Mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  bool stop_ GUARDED_BY(stop_mu_) = false;  // set only by the destructor
  bool start_window_checked_ = false;       // used by the updater thread only
  // the module's state or the tray's presence changed since the update
  bool state_changed_ GUARDED_BY(stop_mu_) = false;
  std::thread updater_;   // started by onReady, runs until the process ends
  std::thread listener_;  // started by onReady, ends when the tray quits
  std::optional<utils::ModuleStateListenerId> state_listener_;  // set by onReady
  utils::TaskGroup tasks_;  // shortcut and the two toggles
};

}  // namespace tray
