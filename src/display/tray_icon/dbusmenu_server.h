#pragma once
// The tray menu as a com.canonical.dbusmenu object: a flat list of items under root id 0, each
// with a label (underscores doubled on the wire so they show), always enabled and visible, and a
// tooltip exposed as "accessible-desc" since the protocol has no per-item tooltip (left out of
// one-level layout fetches, whose Qt importers log it as unknown; see the .cc). An item may
// carry a check mark (toggle-type "checkmark" with its toggle-state).
//
// Ownership: the menu model lives here from construction; Export puts it on a connection, which
// must outlive this object (destroy the menu, or call Unexport, before the connection).
// Threads: Add/Set* from any thread, also while the bus loop runs; bus handlers run on the loop
// thread. A click is handed to `on_click` on the loop thread, which must not block, and only after
// the click's call has been answered: the action may end the process, and a host whose call goes
// unanswered shows an error and can lose track of the menu.
// Failure: Export throws sdbus::Error; changes announced on a lost bus are dropped, and hosts
// read the current state when they next ask.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "display/tray_icon/bus_object.h"
#include "display/tray_icon/tray_service.h"
#include "display/xembed/menu_layout.h"
#include "utils/base/mutex.h"

namespace sdbus {
class IConnection;
class IObject;
class Variant;
}  // namespace sdbus

namespace display {

inline constexpr const char* kDbusMenuInterface = "com.canonical.dbusmenu";

class DbusMenuServer {
 public:
  explicit DbusMenuServer(std::function<void(MenuItemId)> on_click);
  ~DbusMenuServer();
  DbusMenuServer(const DbusMenuServer&) = delete;
  DbusMenuServer& operator=(const DbusMenuServer&) = delete;

  // Exports the menu at `path`; once, before the connection's loop runs. Its handlers report
  // their calls to `load`, which must outlive the export. Throws sdbus::Error.
  void Export(sdbus::IConnection& connection, const std::string& path, BusLoad* load);
  void Unexport();

  MenuItemId Add(const std::string& title, const std::string& tooltip);
  MenuItemId AddCheckable(const std::string& title, const std::string& tooltip, bool checked);
  // Unknown ids are ignored.
  void SetTitle(MenuItemId id, const std::string& title);
  void SetTooltip(MenuItemId id, const std::string& tooltip);
  // Ignored for unknown ids and items without a check mark.
  void SetChecked(MenuItemId id, bool checked);

  // The items as the exported layout has them, for a menu drawn by us (an X11 tray's).
  std::vector<TrayMenuEntry> Snapshot() const;

 private:
  struct Item {
    MenuItemId id;
    std::string title;
    std::string tooltip;
    bool checkable = false;
    bool checked = false;
  };
  // The bus methods, one named handler each, defined in the .cc with the wire types.
  class Handlers;

  void Register(sdbus::IObject& object);
  MenuItemId AddItem(Item item);
  void EmitPropertiesUpdated(MenuItemId id, const std::string& key, const sdbus::Variant& value);

  const std::function<void(MenuItemId)> on_click_;
  // Guards the model below; never held while calling into the bus library, whose own lock the
  // loop thread holds while it runs our handlers.
  mutable utils::Mutex mutex_;
  std::vector<Item> items_ GUARDED_BY(mutex_);
  std::uint32_t revision_ GUARDED_BY(mutex_) = 1;
  // Every change of the model, for the handlers' cached layout.
  std::uint64_t changes_ GUARDED_BY(mutex_) = 0;
  // Some host has fetched the layout with the accessible texts, so changes to them are announced.
  std::atomic<bool> accessible_text_read_{false};
  BusObject object_;
};

}  // namespace display
