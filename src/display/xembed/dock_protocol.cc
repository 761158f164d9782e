/*
 * Builds the dock messages and reads manager announcements as stateless functions, while DockState
 * keeps three facts (a watcher present, the current manager, docked) and turns each input into at
 * most one action. Every input except IconReparentedToRoot updates its fact and then calls Settle,
 * which compares the wanted state with docked_ and returns the one transition needed; docked_
 * changes when the action is returned, so the caller must carry out every kDock and kWithdraw for
 * it to match the screen.
 */
#include "display/xembed/dock_protocol.h"

namespace display::xembed {

std::string SelectionName(int screen) { return "_NET_SYSTEM_TRAY_S" + std::to_string(screen); }

std::array<long, 2> XEmbedInfo() { return {kXEmbedVersion, kXEmbedMapped}; }

XClientMessageEvent DockRequest(Display* display, const TrayAtoms& atoms, Window manager,
                                Window icon, Time time) {
  XClientMessageEvent m{};
  m.type = ClientMessage;
  m.display = display;
  m.window = manager;
  m.message_type = atoms.opcode;
  m.format = 32;
  m.data.l[0] = static_cast<long>(time);
  m.data.l[1] = kRequestDock;
  m.data.l[2] = static_cast<long>(icon);
  m.data.l[3] = 0;
  m.data.l[4] = 0;
  return m;
}

Window AnnouncedManager(const XEvent& event, const TrayAtoms& atoms) {
  if (event.type != ClientMessage) return None;
  const XClientMessageEvent& m = event.xclient;
  if (m.message_type != atoms.manager || m.format != 32) return None;
  // In a MANAGER message data.l[1] holds the selection atom and data.l[2] the window that now owns
  // it.
  if (static_cast<Atom>(m.data.l[1]) != atoms.selection) return None;
  return static_cast<Window>(m.data.l[2]);
}

DockState::Action DockState::SetWatcherPresent(bool present) {
  watcher_ = present;
  return Settle();
}

DockState::Action DockState::ManagerFound(Window manager) {
  if (manager == None) return Action::kNone;
  manager_ = manager;
  // Clearing docked_ makes Settle return kDock even when `manager` is the same window id as
  // before.
  docked_ = false;  // a new manager knows nothing of our icon
  return Settle();
}

DockState::Action DockState::WindowDestroyed(Window window) {
  if (window == None || window != manager_) return Action::kNone;
  manager_ = None;
  return Settle();
}

DockState::Action DockState::IconReparentedToRoot() {
  if (!docked_) return Action::kNone;
  docked_ = false;
  // Settle is not called and manager_ is kept, so a later WindowDestroyed of that manager returns
  // kNone and a new ManagerFound docks again.
  return Action::kWithdraw;
}

DockState::Action DockState::Settle() {
  // watcher_ starts true, so nothing docks until SetWatcherPresent(false) arrives, whatever
  // managers are found first.
  const bool want = !watcher_ && manager_ != None;
  if (want && !docked_) {
    docked_ = true;
    return Action::kDock;
  }
  if (!want && docked_) {
    docked_ = false;
    return Action::kWithdraw;
  }
  return Action::kNone;
}

}  // namespace display::xembed
