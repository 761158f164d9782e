#pragma once
// A system-tray icon with a menu, spoken over the session bus (StatusNotifierItem + dbusmenu),
// or docked in an X11 system tray (XEmbed) while no StatusNotifierWatcher is on the bus.
//
// Threads: Run() takes the calling thread (the main thread) for the tray loop. Every other member
// may be called from any thread, also while the loop runs. on_ready runs on a thread of its own
// once the tray objects are exported (also when no system tray is there yet: the icon appears as
// soon as one is); on_exit runs on the calling thread of Run after the loop ended.
//
// Failure: Run() returns an error when there is no session bus, or when the bus connection is
// lost while the loop runs (on_exit does not run then); the program then goes on without a tray.
// A missing system tray is not an error: it is logged once and waited for. Without an X display
// (a Wayland session) only the bus is tried.
//
// Lifetime: destroy the service only after every thread calling it has stopped; the destructor
// joins the on_ready thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "display/tray_icon/sni_notifier.h"
#include "utils/base/result.h"

namespace display {

using MenuItemId = std::int32_t;

// What WaitForClick returns for a click on the icon itself (the host's Activate): the primary
// action. Menu items never get this id.
inline constexpr MenuItemId kPrimaryAction = 0;

struct TrayServiceOptions {
  // The item's stable identity for the desktop; empty: the module name in lower case.
  std::string id;
  // The bus to use; empty: the session bus of the environment (DBUS_SESSION_BUS_ADDRESS).
  std::string bus_address;
  // Dock in an X11 system tray while no watcher is on the bus; off for tests of the bus alone.
  bool xembed = true;
  // The X display for that; empty: DISPLAY of the environment.
  std::string x_display;
};

class TrayService {
 public:
  virtual ~TrayService() = default;

  // The real service on the session bus (DBUS_SESSION_BUS_ADDRESS).
  static std::unique_ptr<TrayService> Create();
  static std::unique_ptr<TrayService> Create(TrayServiceOptions options);

  virtual utils::Status Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  // Asks the loop to quit; only the first request acts. Also wakes WaitForClick.
  virtual void Quit() = 0;

  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  // The tooltip's second line (the module's state); hosts are told only when it changes.
  virtual void SetTooltipDescription(const std::string& description) = 0;
  // True while some desktop shows the icon: a StatusNotifierWatcher is on the bus, or an X11
  // tray has embedded it. False means the user cannot reach the program through a tray.
  virtual bool IconShown() const = 0;
  // Called on any thread, perhaps more than once, when IconShown may have changed (a watcher
  // came or went, an X11 tray embedded the icon or let it go); empty: none. It must not block
  // and must not call the service.
  virtual void SetIconShownListener(std::function<void()> listener) = 0;
  // Decodes every image of an .ico file; an empty or undecodable file is an error and keeps the
  // current icon. `icon_name` names the same picture in the icon theme folder given to
  // SetIconThemePath (empty: none there); hosts that draw icons by name only need it.
  virtual utils::Status SetIcon(std::span<const std::uint8_t> ico_bytes,
                                const std::string& icon_name) = 0;
  // The folder holding the icon theme that icon names are looked up in (empty: none).
  virtual void SetIconThemePath(const std::string& path) = 0;

  // Items appear in the order they are added; titles are shown as given (underscores included).
  virtual MenuItemId AddMenuItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void SetMenuItemTitle(MenuItemId id, const std::string& title) = 0;
  virtual void SetMenuItemTooltip(MenuItemId id, const std::string& tooltip) = 0;
  // A menu item drawn with a check box; clicks are reported like any other, and the item's
  // state changes only through SetMenuItemChecked.
  virtual MenuItemId AddCheckMenuItem(const std::string& title, const std::string& tooltip,
                                      bool checked) = 0;
  virtual void SetMenuItemChecked(MenuItemId id, bool checked) = 0;

  // Shows a desktop notification with the tray icon's image. Waits up to `wait` for the desktop
  // to take it (not at all by default); never call it with a wait from the tray loop's thread.
  // Dropped when no notification service is on the bus.
  virtual void Notify(const DesktopNotification& notification,
                      std::chrono::milliseconds wait = {}) = 0;

  // Blocks until a menu item (or the icon: kPrimaryAction) is clicked and returns it; nullopt
  // once the tray quits. Clicks that
  // arrive while no one waits are kept (a few), not lost. A click is returned only once the
  // desktop's call that brought it has been answered, so acting on it (even ending the process)
  // leaves no panel waiting for a reply.
  virtual std::optional<MenuItemId> WaitForClick() = 0;
};

}  // namespace display
