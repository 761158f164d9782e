#pragma once
// The tray icon on an X11 system tray, for desktops whose panel has no StatusNotifierWatcher:
// docked through the freedesktop System Tray Protocol (XEmbed), with the same icon, a tooltip
// after a short hover, left click for the primary action and right click for the tray menu,
// which the protocol leaves to us: a popup drawn with core X fonts that closes on Escape or a
// click outside. The icon docks only while SetWatcherPresent(false) holds and a tray manager
// exists; it docks again when a new manager announces itself (a panel restart) and withdraws
// when a watcher appears.
//
// Ownership: owns its own X connection, windows and thread. Threads: every member may be called
// from any thread and returns at once; one thread of its own makes every Xlib call and runs the
// callbacks, which must not block. Failure: Start fails when no X display can be opened. A
// display lost later (the X server ended) ends only this tray's connection, never the process:
// one log line, the icon counts as not docked, and the thread opens the same display name again
// now and then, docking as at start once a server and a tray manager are back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "display/ico/ico_decode.h"
#include "display/xembed/menu_layout.h"
#include "utils/base/result.h"

namespace display {

struct XEmbedTrayOptions {
  std::string display;  // empty: $DISPLAY
  std::string wm_class = "keldo_tray";  // some trays sort or filter icons by it
  std::function<void()> on_activate;
  std::function<void(std::int32_t id)> on_menu_click;
  std::function<std::vector<TrayMenuEntry>()> menu;  // read each time the menu opens
  std::function<void(bool docked)> on_docked;        // embedded by a tray, or no longer
};

class XEmbedTray {
 public:
  static utils::Result<std::unique_ptr<XEmbedTray>> Start(XEmbedTrayOptions options);
  // Withdraws the icon and joins the thread.
  ~XEmbedTray();
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  // The icon docks only while no watcher is present; until the first call one is assumed.
  void SetWatcherPresent(bool present);
  void SetIcon(std::vector<IcoImage> images);
  void SetTooltip(const std::string& title, const std::string& description);

  // A tray manager exists on the screen (known from Start on); the icon is embedded in it.
  bool HasManager() const;
  bool Docked() const;

  class Impl;

 private:
  explicit XEmbedTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace display
