#include "display/tray_icon/dbusmenu_server.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "display/tray_icon/sni_text.h"

namespace display {
namespace {

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;
using ItemProps = sdbus::Struct<std::int32_t, Props>;
using RemovedProps = sdbus::Struct<std::int32_t, std::vector<std::string>>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;

constexpr MenuItemId kRootId = 0;

// Every property is sent every time: some hosts keep a value that is merely missing from a later
// reply, and the filter hosts pass is only a hint.
std::int32_t ToggleState(bool checked) { return checked ? 1 : 0; }

constexpr const char* kAccessibleDesc = "accessible-desc";

// The importer Qt panels use (LXQt's, Plasma's) fetches the layout one level at a time and logs a
// warning for every property it has no use for, once per item and menu; it reads no accessible
// text. GTK's and GNOME's clients fetch the whole tree and do read it. So a one-level fetch gets
// the text only when it names it.
bool SendsAccessibleText(std::int32_t depth, const std::vector<std::string>& names) {
  return depth != 1 || std::find(names.begin(), names.end(), kAccessibleDesc) != names.end();
}

template <typename Item>
Props ItemProperties(const Item& item, bool accessible_text = true) {
  Props props{{"type", sdbus::Variant(std::string("standard"))},
              {"label", sdbus::Variant(DoubleUnderscores(item.title))},
              {"enabled", sdbus::Variant(true)},
              {"visible", sdbus::Variant(true)}};
  if (accessible_text) props.emplace(kAccessibleDesc, sdbus::Variant(item.tooltip));
  if (item.checkable) {
    props.emplace("toggle-type", sdbus::Variant(std::string("checkmark")));
    props.emplace("toggle-state", sdbus::Variant(ToggleState(item.checked)));
  }
  return props;
}

Props RootProperties() {
  return Props{{"children-display", sdbus::Variant(std::string("submenu"))}};
}

sdbus::Error UnknownId(MenuItemId id) {
  return sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                      "unknown menu item id " + std::to_string(id));
}

// Only sdbus::Error may leave a handler; anything else would end the process inside sd-bus.
template <typename F>
auto Guarded(F&& f) {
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

DbusMenuServer::~DbusMenuServer() { Unexport(); }

void DbusMenuServer::Export(sdbus::IConnection& connection, const std::string& path,
                            BusLoad* load) {
  object_.Export(
      connection, path, [this](sdbus::IObject& object) { Register(object); }, load);
}

void DbusMenuServer::Unexport() { object_.Unexport(); }

MenuItemId DbusMenuServer::Add(const std::string& title, const std::string& tooltip) {
  return AddItem(Item{0, title, tooltip});
}

MenuItemId DbusMenuServer::AddCheckable(const std::string& title, const std::string& tooltip,
                                        bool checked) {
  return AddItem(Item{0, title, tooltip, true, checked});
}

MenuItemId DbusMenuServer::AddItem(Item item) {
  utils::MutexLock change_lock(&object_.change_mutex());
  MenuItemId id;
  std::uint32_t revision;
  {
    utils::MutexLock lock(&mutex_);
    id = static_cast<MenuItemId>(items_.size()) + 1;  // ids stay stable: items are never removed
    item.id = id;
    items_.push_back(std::move(item));
    revision = ++revision_;
    ++changes_;
  }
  object_.Emit([revision](sdbus::IObject& object) {
    object.emitSignal("LayoutUpdated")
        .onInterface(kDbusMenuInterface)
        .withArguments(revision, kRootId);
  });
  return id;
}

void DbusMenuServer::SetTitle(MenuItemId id, const std::string& title) {
  utils::MutexLock change_lock(&object_.change_mutex());
  {
    utils::MutexLock lock(&mutex_);
    if (id <= 0 || static_cast<std::size_t>(id) > items_.size()) return;
    items_[id - 1].title = title;
    ++changes_;
  }
  EmitPropertiesUpdated(id, "label", sdbus::Variant(DoubleUnderscores(title)));
}

std::vector<TrayMenuEntry> DbusMenuServer::Snapshot() const {
  utils::MutexLock lock(&mutex_);
  std::vector<TrayMenuEntry> entries;
  entries.reserve(items_.size());
  for (const Item& item : items_) {
    TrayMenuEntry entry;
    entry.id = item.id;
    entry.label = item.title;
    if (item.checkable) {
      entry.toggle = TrayMenuEntry::Toggle::kCheckmark;
      entry.checked = item.checked;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void DbusMenuServer::SetTooltip(MenuItemId id, const std::string& tooltip) {
  utils::MutexLock change_lock(&object_.change_mutex());
  {
    utils::MutexLock lock(&mutex_);
    if (id <= 0 || static_cast<std::size_t>(id) > items_.size()) return;
    items_[id - 1].tooltip = tooltip;
    ++changes_;
  }
  // Hosts that read the text re-read it with the layout; announced only when one has fetched it,
  // so a Qt panel alone on the bus logs nothing.
  if (accessible_text_read_.load()) EmitPropertiesUpdated(id, kAccessibleDesc, sdbus::Variant(tooltip));
}

void DbusMenuServer::SetChecked(MenuItemId id, bool checked) {
  utils::MutexLock change_lock(&object_.change_mutex());
  {
    utils::MutexLock lock(&mutex_);
    if (id <= 0 || static_cast<std::size_t>(id) > items_.size()) return;
    Item& item = items_[id - 1];
    if (!item.checkable) return;
    item.checked = checked;
    ++changes_;
  }
  EmitPropertiesUpdated(id, "toggle-state", sdbus::Variant(ToggleState(checked)));
}

void DbusMenuServer::EmitPropertiesUpdated(MenuItemId id, const std::string& key,
                                           const sdbus::Variant& value) {
  const std::vector<ItemProps> updated{ItemProps(id, Props{{key, value}})};
  const std::vector<RemovedProps> removed;
  object_.Emit([&](sdbus::IObject& object) {
    object.emitSignal("ItemsPropertiesUpdated")
        .onInterface(kDbusMenuInterface)
        .withArguments(updated, removed);
  });
}

// Every handler runs on the loop thread. Each finds items through Lookup, which takes the model
// lock only while it copies; none calls into the bus library while holding it.
class DbusMenuServer::Handlers {
 public:
  explicit Handlers(DbusMenuServer& menu) : menu_(menu) {}

  // Depth only matters for the root: items have no children.
  std::tuple<std::uint32_t, Layout> GetLayout(std::int32_t parent_id, std::int32_t depth,
                                              const std::vector<std::string>& names) const {
    menu_.object_.CountCall();
    const bool accessible_text = SendsAccessibleText(depth, names);
    if (accessible_text) menu_.accessible_text_read_.store(true);
    if (parent_id != kRootId) {
      std::optional<Props> props;
      std::uint32_t revision;
      {
        utils::MutexLock lock(&menu_.mutex_);
        props = Lookup(parent_id, accessible_text);
        revision = menu_.revision_;
      }
      if (!props) throw UnknownId(parent_id);
      return {revision, Layout(parent_id, std::move(*props), std::vector<sdbus::Variant>{})};
    }
    utils::MutexLock lock(&menu_.mutex_);
    if (depth == 0) {
      return {menu_.revision_,
              Layout(kRootId, RootProperties(), std::vector<sdbus::Variant>{})};
    }
    // The whole menu is what panels ask for, often and all at once: it is built once per change
    // (each property is a message of its own to build), and a copy shares those.
    if (!whole_layout_ || whole_layout_changes_ != menu_.changes_ ||
        whole_layout_accessible_ != accessible_text) {
      std::vector<sdbus::Variant> children;
      for (const Item& item : menu_.items_) {
        children.emplace_back(Layout(item.id, ItemProperties(item, accessible_text),
                                     std::vector<sdbus::Variant>{}));
      }
      whole_layout_ = Layout(kRootId, RootProperties(), std::move(children));
      whole_layout_changes_ = menu_.changes_;
      whole_layout_accessible_ = accessible_text;
    }
    return {menu_.revision_, *whole_layout_};
  }

  // An empty id list asks for every item; unknown ids are left out.
  std::vector<ItemProps> GetGroupProperties(const std::vector<std::int32_t>& ids) const {
    menu_.object_.CountCall();
    std::vector<ItemProps> out;
    utils::MutexLock lock(&menu_.mutex_);
    std::vector<std::int32_t> wanted = ids;
    if (wanted.empty()) {
      wanted.push_back(kRootId);
      for (const Item& item : menu_.items_) wanted.push_back(item.id);
    }
    for (std::int32_t id : wanted) {
      if (std::optional<Props> props = Lookup(id)) out.emplace_back(id, std::move(*props));
    }
    return out;
  }

  sdbus::Variant GetProperty(std::int32_t id, const std::string& name) const {
    menu_.object_.CountCall();
    std::optional<Props> props;
    {
      utils::MutexLock lock(&menu_.mutex_);
      props = Lookup(id);
    }
    if (!props) throw UnknownId(id);
    auto it = props->find(name);
    if (it == props->end()) {
      throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "unknown menu property " + name);
    }
    return it->second;
  }

  // Hosts send the event's data as any type (an int 0, an empty string ...); it is not used.
  // The call is answered first, the click handed on after: see the header.
  void Event(sdbus::Result<>&& reply, std::int32_t id, const std::string& event_id) const {
    menu_.object_.CountCall();
    const bool clicked = Known(id) && IsClick(id, event_id);
    reply.returnResults();
    if (clicked) menu_.on_click_(id);
  }

  void EventGroup(sdbus::Result<std::vector<std::int32_t>>&& reply,
                  const std::vector<MenuEvent>& events) const {
    menu_.object_.CountCall();
    std::vector<std::int32_t> id_errors;
    std::vector<MenuItemId> clicks;
    for (const MenuEvent& e : events) {
      if (!Known(e.get<0>())) {
        id_errors.push_back(e.get<0>());
      } else if (IsClick(e.get<0>(), e.get<1>())) {
        clicks.push_back(e.get<0>());
      }
    }
    reply.returnResults(id_errors);
    for (MenuItemId id : clicks) menu_.on_click_(id);
  }

  std::tuple<std::vector<std::int32_t>, std::vector<std::int32_t>> AboutToShowGroup(
      const std::vector<std::int32_t>& ids) const {
    menu_.object_.CountCall();
    std::vector<std::int32_t> id_errors;
    for (std::int32_t id : ids) {
      if (!Known(id)) id_errors.push_back(id);
    }
    return {std::vector<std::int32_t>{}, std::move(id_errors)};
  }

 private:
  // The properties of the item `id` (0: the root); nullopt when there is no such item. The
  // caller holds the model lock.
  std::optional<Props> Lookup(std::int32_t id, bool accessible_text = true) const
      EXCLUSIVE_LOCKS_REQUIRED(menu_.mutex_) {
    if (id == kRootId) return RootProperties();
    if (id < 0 || static_cast<std::size_t>(id) > menu_.items_.size()) return std::nullopt;
    return ItemProperties(menu_.items_[id - 1], accessible_text);
  }

  bool Known(std::int32_t id) const {
    utils::MutexLock lock(&menu_.mutex_);
    return Lookup(id).has_value();
  }

  static bool IsClick(std::int32_t id, const std::string& event_id) {
    return id != kRootId && event_id == "clicked";
  }

  DbusMenuServer& menu_;
  // The whole menu as last built, and the count of model changes it reflects.
  mutable std::optional<Layout> whole_layout_ GUARDED_BY(menu_.mutex_);
  mutable std::uint64_t whole_layout_changes_ GUARDED_BY(menu_.mutex_) = 0;
  // Made with the accessible texts.
  mutable bool whole_layout_accessible_ GUARDED_BY(menu_.mutex_) = false;
};

void DbusMenuServer::Register(sdbus::IObject& object) {
  const char* iface = kDbusMenuInterface;
  auto handlers = std::make_shared<const Handlers>(*this);

  object.registerMethod("GetLayout")
      .onInterface(iface)
      .implementedAs(
          [handlers](std::int32_t parent_id, std::int32_t depth,
                     const std::vector<std::string>& names) {
            return Guarded([&] { return handlers->GetLayout(parent_id, depth, names); });
          });
  object.registerMethod("GetGroupProperties")
      .onInterface(iface)
      .implementedAs(
          [handlers](const std::vector<std::int32_t>& ids, const std::vector<std::string>&) {
            return Guarded([&] { return handlers->GetGroupProperties(ids); });
          });
  object.registerMethod("GetProperty")
      .onInterface(iface)
      .implementedAs([handlers](std::int32_t id, const std::string& name) {
        return Guarded([&] { return handlers->GetProperty(id, name); });
      });
  object.registerMethod("Event").onInterface(iface).implementedAs(
      [handlers](sdbus::Result<>&& reply, std::int32_t id, const std::string& event_id,
                 const sdbus::Variant&, std::uint32_t) {
        Guarded([&] { handlers->Event(std::move(reply), id, event_id); });
      });
  object.registerMethod("EventGroup")
      .onInterface(iface)
      .implementedAs([handlers](sdbus::Result<std::vector<std::int32_t>>&& reply,
                                const std::vector<MenuEvent>& events) {
        Guarded([&] { handlers->EventGroup(std::move(reply), events); });
      });
  // The layout never changes while a menu opens, so no host needs to refetch.
  object.registerMethod("AboutToShow").onInterface(iface).implementedAs([](std::int32_t) {
    return false;
  });
  object.registerMethod("AboutToShowGroup")
      .onInterface(iface)
      .implementedAs([handlers](const std::vector<std::int32_t>& ids) {
        return Guarded([&] { return handlers->AboutToShowGroup(ids); });
      });

  object.registerProperty("Version").onInterface(iface).withGetter([] { return std::uint32_t{3}; });
  object.registerProperty("TextDirection").onInterface(iface).withGetter([] {
    return std::string("ltr");
  });
  object.registerProperty("Status").onInterface(iface).withGetter(
      [] { return std::string("normal"); });
  object.registerProperty("IconThemePath").onInterface(iface).withGetter([] {
    return std::vector<std::string>{};
  });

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
