/*
 * Serves the tray's menu over D-Bus as a flat list of items under a root with id 0, each item
 * holding a title and a tooltip. Add, SetTitle and SetTooltip change the list under mutex_, then
 * announce the change with LayoutUpdated or ItemsPropertiesUpdated. They hold emit_mutex_ across
 * both steps, so hosts see announcements in the order of the changes, and Unexport takes it too,
 * so it waits for an announcement in progress. The bus handlers set up by Register only read the
 * list under mutex_ and pass clicks to on_click_. Before Export, or after Unexport, changes are
 * stored but not announced.
 */
#include "display/tray/dbusmenu_server.h"

#include <sdbus-c++/sdbus-c++.h>

#include <exception>
#include <map>
#include <tuple>
#include <utility>

#include "display/tray/sni_text.h"

namespace display {
namespace {

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;
using ItemProps = sdbus::Struct<std::int32_t, Props>;
using RemovedProps = sdbus::Struct<std::int32_t, std::vector<std::string>>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;

// Item ids start at 1, so the item with id n lives at items_[n - 1]; every range check below
// relies on this.
constexpr MenuItemId kRootId = 0;

// Every property is sent every time: some hosts keep a value that is merely missing from a later
// reply, and the filter hosts pass is only a hint.
Props ItemProperties(const std::string& title, const std::string& tooltip) {
  return Props{{"type", sdbus::Variant(std::string("standard"))},
               {"label", sdbus::Variant(DoubleUnderscores(title))},
               {"enabled", sdbus::Variant(true)},
               {"visible", sdbus::Variant(true)},
               {"accessible-desc", sdbus::Variant(tooltip)}};
}

// The root's only property; "submenu" tells hosts to show the items as its children.
Props RootProperties() {
  return Props{{"children-display", sdbus::Variant(std::string("submenu"))}};
}

// Used for any id outside 0..items_.size(); InvalidArgs goes back to the calling host as the
// method's error.
sdbus::Error UnknownId(MenuItemId id) {
  return sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                      "unknown menu item id " + std::to_string(id));
}

// Only sdbus::Error may leave a handler; anything else would end the process inside sd-bus.
template <typename F>
auto Guarded(F&& f) {
  // sdbus::Error passes through unchanged; any other std::exception becomes a Failed error
  // carrying its what() text.
  try {
    return f();
  } catch (const sdbus::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw sdbus::Error("org.freedesktop.DBus.Error.Failed", e.what());
  }
}

}  // namespace

DbusMenuServer::DbusMenuServer(std::function<void(MenuItemId)> on_click)
    : on_click_(std::move(on_click)) {}

// The handlers capture `this`, so the object must leave the bus before the members they read are
// destroyed.
DbusMenuServer::~DbusMenuServer() { Unexport(); }

void DbusMenuServer::Export(sdbus::IConnection& connection, const std::string& path) {
  // All methods, properties and signals are registered before finishRegistration publishes them;
  // object_ is set only afterwards, so announcements made before then find nullptr and are
  // skipped.
  auto object = sdbus::createObject(connection, path);
  Register(*object);
  object->finishRegistration();
  std::lock_guard lock(mutex_);
  object_ = std::move(object);
}

void DbusMenuServer::Unexport() {
  std::lock_guard emit_lock(emit_mutex_);  // lets an announcement in progress finish first
  // The object is moved out under mutex_ and destroyed at the end of this function, after mutex_
  // is released, so mutex_ is not held while the library unregisters it.
  std::unique_ptr<sdbus::IObject> object;
  {
    std::lock_guard lock(mutex_);
    object = std::move(object_);
  }
}

// The returned pointer stays valid only while the caller holds emit_mutex_, because Unexport must
// take that lock before it destroys the object.
sdbus::IObject* DbusMenuServer::ExportedObject() {
  std::lock_guard lock(mutex_);
  return object_.get();
}

MenuItemId DbusMenuServer::Add(const std::string& title, const std::string& tooltip) {
  std::lock_guard emit_lock(emit_mutex_);
  MenuItemId id;
  std::uint32_t revision;
  {
    std::lock_guard lock(mutex_);
    // With two items already added, the next id is 3.
    id = static_cast<MenuItemId>(items_.size()) + 1;  // ids stay stable: items are never removed
    items_.push_back(Item{id, title, tooltip});
    // The revision is read under the same lock as the change, so the signal carries the revision
    // that matches this layout.
    revision = ++revision_;
  }
  // The inner scope has already released mutex_, which ExportedObject takes again; std::mutex
  // cannot be locked twice by one thread.
  if (sdbus::IObject* object = ExportedObject()) {
    try {
      object->emitSignal("LayoutUpdated")
          .onInterface(kDbusMenuInterface)
          .withArguments(revision, kRootId);
    } catch (const std::exception&) {
      // The bus is gone; the loop reports that. Hosts re-read the layout when they come back.
    }
  }
  return id;
}

void DbusMenuServer::SetTitle(MenuItemId id, const std::string& title) {
  std::lock_guard emit_lock(emit_mutex_);
  {
    std::lock_guard lock(mutex_);
    // An unknown id is ignored: nothing is stored and nothing is announced.
    if (id <= 0 || static_cast<std::size_t>(id) > items_.size()) return;
    items_[id - 1].title = title;
  }
  // Only the label is announced, and revision_ stays the same because the layout's structure does
  // not change.
  EmitPropertiesUpdated(id, "label", DoubleUnderscores(title));
}

void DbusMenuServer::SetTooltip(MenuItemId id, const std::string& tooltip) {
  std::lock_guard emit_lock(emit_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (id <= 0 || static_cast<std::size_t>(id) > items_.size()) return;
    items_[id - 1].tooltip = tooltip;
  }
  // Only the accessible description is announced, since the tooltip is sent under that property
  // name.
  EmitPropertiesUpdated(id, "accessible-desc", tooltip);
}

void DbusMenuServer::EmitPropertiesUpdated(MenuItemId id, const std::string& key,
                                           const std::string& value) {
  sdbus::IObject* object = ExportedObject();
  if (object == nullptr) return;
  // One item with one changed property; the list of removed properties stays empty.
  std::vector<ItemProps> updated{ItemProps(id, Props{{key, sdbus::Variant(value)}})};
  std::vector<RemovedProps> removed;
  try {
    object->emitSignal("ItemsPropertiesUpdated")
        .onInterface(kDbusMenuInterface)
        .withArguments(updated, removed);
  } catch (const std::exception&) {
    // The bus is gone; the loop reports that. Hosts re-read properties when they come back.
  }
}

void DbusMenuServer::Register(sdbus::IObject& object) {
  const char* iface = kDbusMenuInterface;

  // Depth only matters for the root: items have no children.
  object.registerMethod("GetLayout")
      .onInterface(iface)
      .implementedAs(
          [this](std::int32_t parent_id, std::int32_t depth, const std::vector<std::string>&) {
            // mutex_ is held for the whole reply, so the revision and the items it returns come
            // from the same state.
            return Guarded([&] {
              std::lock_guard lock(mutex_);
              if (parent_id == kRootId) {
                std::vector<sdbus::Variant> children;
                // Depth 0 returns the root without children; any other depth, -1 ("all levels")
                // included, returns every item.
                if (depth != 0) {
                  for (const Item& item : items_) {
                    children.emplace_back(Layout(item.id, ItemProperties(item.title, item.tooltip),
                                                 std::vector<sdbus::Variant>{}));
                  }
                }
                return std::make_tuple(revision_,
                                       Layout(kRootId, RootProperties(), std::move(children)));
              }
              // Id 0 was handled above, so only ids 1..items_.size() get past this check; a
              // negative id or one too large gets InvalidArgs.
              if (parent_id < 0 || static_cast<std::size_t>(parent_id) > items_.size()) {
                throw UnknownId(parent_id);
              }
              const Item& item = items_[parent_id - 1];
              return std::make_tuple(revision_,
                                     Layout(item.id, ItemProperties(item.title, item.tooltip),
                                            std::vector<sdbus::Variant>{}));
            });
          });

  // An empty id list asks for every item.
  object.registerMethod("GetGroupProperties")
      .onInterface(iface)
      .implementedAs([this](const std::vector<std::int32_t>& ids, const std::vector<std::string>&) {
        return Guarded([&] {
          std::vector<ItemProps> out;
          std::lock_guard lock(mutex_);
          // Ids that name no item are left out of the reply instead of failing the call.
          auto add = [&](MenuItemId id) {
            if (id == kRootId) {
              out.emplace_back(kRootId, RootProperties());
            } else if (id > 0 && static_cast<std::size_t>(id) <= items_.size()) {
              const Item& item = items_[id - 1];
              out.emplace_back(id, ItemProperties(item.title, item.tooltip));
            }
          };
          // An empty request returns the root first, then every item in id order.
          if (ids.empty()) {
            add(kRootId);
            for (const Item& item : items_) add(item.id);
          } else {
            for (MenuItemId id : ids) add(id);
          }
          return out;
        });
      });

  object.registerMethod("GetProperty")
      .onInterface(iface)
      .implementedAs([this](std::int32_t id, const std::string& name) {
        return Guarded([&] {
          Props props;
          {
            std::lock_guard lock(mutex_);
            if (id == kRootId) {
              props = RootProperties();
            } else if (id > 0 && static_cast<std::size_t>(id) <= items_.size()) {
              props = ItemProperties(items_[id - 1].title, items_[id - 1].tooltip);
            } else {
              throw UnknownId(id);
            }
          }
          auto it = props.find(name);
          // A name missing from the map, such as "toggle-type", gets InvalidArgs.
          if (it == props.end()) {
            throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                               "unknown menu property " + name);
          }
          return it->second;
        });
      });

  // Returns whether `id` names an item; a click on one goes to on_click_. The handler replies
  // at once: on_click_ only queues.
  auto handle_event = [this](std::int32_t id, const std::string& event_id) {
    bool known;
    {
      std::lock_guard lock(mutex_);
      // Only the check needs mutex_; on_click_ runs after the lock is released, so it may call
      // SetTitle or Add, which take mutex_ again.
      known = id == kRootId || (id > 0 && static_cast<std::size_t>(id) <= items_.size());
    }
    // A click on the root is accepted as a known id but is not passed on.
    if (known && id != kRootId && event_id == "clicked") on_click_(id);
    return known;
  };

  // Hosts send the data as any type (an int 0, an empty string ...); it is not used.
  object.registerMethod("Event").onInterface(iface).implementedAs(
      [handle_event](std::int32_t id, const std::string& event_id, const sdbus::Variant&,
                     std::uint32_t) { Guarded([&] { handle_event(id, event_id); }); });

  object.registerMethod("EventGroup")
      .onInterface(iface)
      .implementedAs([handle_event](const std::vector<MenuEvent>& events) {
        return Guarded([&] {
          std::vector<std::int32_t> id_errors;
          for (const MenuEvent& e : events) {
            // Unknown ids are returned to the host in id_errors; the events for known ids are
            // still handled.
            if (!handle_event(e.get<0>(), e.get<1>())) id_errors.push_back(e.get<0>());
          }
          return id_errors;
        });
      });

  // The layout never changes while a menu opens, so no host needs to refetch.
  object.registerMethod("AboutToShow").onInterface(iface).implementedAs([](std::int32_t) {
    // Returning false tells the host that it does not need to fetch the layout again before
    // showing the menu.
    return false;
  });

  object.registerMethod("AboutToShowGroup")
      .onInterface(iface)
      .implementedAs([this](const std::vector<std::int32_t>& ids) {
        return Guarded([&] {
          std::vector<std::int32_t> id_errors;
          std::lock_guard lock(mutex_);
          for (std::int32_t id : ids) {
            // Id 0 passes the check as the root; the first vector, the ids that need an update, is
            // always empty.
            if (id < 0 || static_cast<std::size_t>(id) > items_.size()) id_errors.push_back(id);
          }
          return std::make_tuple(std::vector<std::int32_t>{}, std::move(id_errors));
        });
      });

  // These getters return fixed values; no property here ever changes.
  object.registerProperty("Version").onInterface(iface).withGetter([] { return std::uint32_t{3}; });
  object.registerProperty("TextDirection").onInterface(iface).withGetter([] {
    return std::string("ltr");
  });
  object.registerProperty("Status").onInterface(iface).withGetter(
      [] { return std::string("normal"); });
  object.registerProperty("IconThemePath").onInterface(iface).withGetter([] {
    return std::vector<std::string>{};
  });

  // The parameter types must match what Add and EmitPropertiesUpdated send: (updated, removed)
  // here and (revision, parent id) for LayoutUpdated.
  object.registerSignal("ItemsPropertiesUpdated")
      .onInterface(iface)
      .withParameters<std::vector<ItemProps>, std::vector<RemovedProps>>();
  object.registerSignal("LayoutUpdated")
      .onInterface(iface)
      .withParameters<std::uint32_t, std::int32_t>();
  object.registerSignal("ItemActivationRequested")
      .onInterface(iface)
      .withParameters<std::int32_t, std::uint32_t>();
}

}  // namespace display
