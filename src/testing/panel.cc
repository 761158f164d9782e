/*
 * Acts as a tray host toward one item over its own connection. The constructor splits the
 * watcher's key into a bus name and an object path, and opens proxies to the item and to its menu
 * at /MenuBar. Menu fetches the layout and keeps only the top-level children; IdOf and Click build
 * on it, so every click by label reads the menu again.
 */
#include "testing/panel.h"

namespace testkit {
namespace {

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;

std::string StringProp(Props& props, const std::string& name) {
  // A missing property gives an empty string; a present property that is not a string makes get
  // throw.
  return props.count(name) ? props[name].get<std::string>() : "";
}

}  // namespace

Panel::Panel(const std::string& bus_address, const std::string& item_key)
    : connection_(sdbus::createSessionBusConnectionWithAddress(bus_address)) {
  // The key is split at its first slash: ":1.42/Item" gives the name ":1.42" and the path "/Item";
  // a key without a slash makes substr throw std::out_of_range.
  const std::size_t slash = item_key.find('/');
  const std::string name = item_key.substr(0, slash);
  item_ = sdbus::createProxy(*connection_, name, item_key.substr(slash));
  menu_ = sdbus::createProxy(*connection_, name, "/MenuBar");
}

sdbus::Variant Panel::Property(const std::string& name) {
  return item_->getProperty(name).onInterface(kItemInterface);
}

std::vector<std::uint8_t> Panel::IconPixel() {
  const auto pixmaps = Property("IconPixmap").get<std::vector<Pixmap>>();
  // Fewer than 4 bytes does not make up one A R G B pixel, so the result is empty.
  if (pixmaps.empty() || pixmaps[0].get<2>().size() < 4) return {};
  const auto& bytes = pixmaps[0].get<2>();
  return {bytes.begin(), bytes.begin() + 4};
}

std::vector<MenuEntry> Panel::Menu() {
  std::uint32_t revision = 0;
  Layout root;
  // Parent 0 and depth -1 ask for the whole tree, and the empty list asks for all properties; only
  // the root's direct children are read below.
  menu_->callMethod("GetLayout")
      .onInterface(kMenuInterface)
      .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
      .storeResultsTo(revision, root);
  std::vector<MenuEntry> entries;
  for (const sdbus::Variant& child : root.get<2>()) {
    const Layout item = child.get<Layout>();
    Props props = item.get<1>();
    std::string label = StringProp(props, "label");
    // Each "__" loses one underscore, and the search resumes after the one kept: "a__b" becomes
    // "a_b", and "____" becomes "__".
    for (std::size_t at = label.find("__"); at != std::string::npos;
         at = label.find("__", at + 1)) {
      label.erase(at, 1);
    }
    entries.push_back({item.get<0>(), label, StringProp(props, "accessible-desc")});
  }
  return entries;
}

std::int32_t Panel::IdOf(const std::string& label) {
  // When labels repeat, the first entry wins.
  for (const MenuEntry& e : Menu()) {
    if (e.label == label) return e.id;
  }
  return -1;
}

std::string Panel::ClickExpectingReply(std::int32_t id, ClickStyle style) {
  try {
    // EventGroup answers with the ids it could not handle; any non-empty answer is reported as "id
    // error".
    if (style == ClickStyle::kXfce) {
      std::vector<MenuEvent> events{
          MenuEvent(id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), 0u)};
      std::vector<std::int32_t> id_errors;
      menu_->callMethod("EventGroup")
          .onInterface(kMenuInterface)
          .withArguments(events)
          .storeResultsTo(id_errors);
      return id_errors.empty() ? "" : "id error";
    }
    // GNOME sends int32 data and Plasma an empty string, both through Event.
    const sdbus::Variant data = style == ClickStyle::kGnome ? sdbus::Variant(std::int32_t{0})
                                                            : sdbus::Variant(std::string());
    menu_->callMethod("Event")
        .onInterface(kMenuInterface)
        .withArguments(id, std::string("clicked"), data, std::uint32_t{0});
    return "";
  } catch (const sdbus::Error& e) {
    return e.getName();
  }
}

bool Panel::Click(const std::string& label) {
  const std::int32_t id = IdOf(label);
  if (id < 0) return false;
  // Any error, including no reply because the program ended, is ignored; true means only that the
  // entry was found.
  try {
    menu_->callMethod("Event")
        .onInterface(kMenuInterface)
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::int32_t{0}),
                       std::uint32_t{0});
  } catch (const sdbus::Error&) {
  }
  return true;
}

}  // namespace testkit
