#pragma once
// The X11 system-tray dock protocol, as plain data: the messages we send a tray manager, reading
// its announcements, and the decision when to dock or withdraw the icon. The tray program docks
// here only while no StatusNotifierWatcher is on the session bus, so a desktop never shows the
// icon twice.
//
// Threads: any; no shared state. Failure: none; foreign or malformed events read as "not ours".

#include <X11/Xlib.h>

#include <array>
#include <string>

namespace display::xembed {

inline constexpr long kRequestDock = 0;   // SYSTEM_TRAY_REQUEST_DOCK
inline constexpr long kXEmbedVersion = 0;
inline constexpr long kXEmbedMapped = 1;  // XEMBED_MAPPED

struct TrayAtoms {
  Atom selection = None;  // _NET_SYSTEM_TRAY_S<screen>
  Atom opcode = None;     // _NET_SYSTEM_TRAY_OPCODE
  Atom manager = None;    // MANAGER
  Atom xembed_info = None;
  Atom tray_visual = None;  // _NET_SYSTEM_TRAY_VISUAL
};

// "_NET_SYSTEM_TRAY_S<screen>": the selection a tray manager owns on that screen.
std::string SelectionName(int screen);

// The _XEMBED_INFO property of an icon window: protocol version 0, mapped once embedded.
std::array<long, 2> XEmbedInfo();

// The ClientMessage that asks the manager to embed `icon`.
XClientMessageEvent DockRequest(Display* display, const TrayAtoms& atoms, Window manager,
                                Window icon, Time time);

// The manager window a MANAGER announcement on the root window names for our selection; None for
// any other event (another screen's tray, another kind of manager).
Window AnnouncedManager(const XEvent& event, const TrayAtoms& atoms);

// Whether the icon should be docked: only while no watcher takes the D-Bus icon and a manager
// exists. Each input returns what to do about it.
class DockState {
 public:
  enum class Action { kNone, kDock, kWithdraw };

  // Until the first answer from the bus, a watcher is assumed: docking at once and withdrawing a
  // moment later would make the tray flicker on every SNI desktop.
  Action SetWatcherPresent(bool present);
  // A manager found at start or announced later (also the same one again, after a restart that
  // kept its window id: the new instance does not know our icon).
  Action ManagerFound(Window manager);
  // A window was destroyed; ours to act on only when it is the manager.
  Action WindowDestroyed(Window window);
  // The tray put our icon back on the root window (it quit, with our icon in its save-set).
  Action IconReparentedToRoot();

  Window manager() const { return manager_; }
  bool docked() const { return docked_; }

 private:
  Action Settle();

  bool watcher_ = true;
  Window manager_ = None;
  bool docked_ = false;
};

}  // namespace display::xembed
