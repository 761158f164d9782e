#pragma once
// The desktop panel's side of a tray icon, on a connection of its own to a given bus: it reads the
// item's properties and the menu (GetLayout, with the labels' "__" mnemonic escapes undone) and
// clicks items with Event("clicked") or EventGroup, as the panels of the main desktops do.
//
// Threads: one owner. Failure: a call the icon does not answer throws sdbus::Error, except where a
// method says it returns the error's name.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

// One top-level menu entry as the panel sees it.
struct MenuEntry {
  std::int32_t id;
  std::string label;  // with the mnemonic escape undone
  std::string tooltip;
};

class Panel {
 public:
  using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
  using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;

  // `item_key` is the watcher's registration, "<bus name>/<object path>".
  Panel(const std::string& bus_address, const std::string& item_key);

  sdbus::Variant Property(const std::string& name);
  // The first pixel of the first icon image, A R G B; empty without one.
  std::vector<std::uint8_t> IconPixel();

  std::vector<MenuEntry> Menu();
  // The id of the entry labelled `label`, or -1.
  std::int32_t IdOf(const std::string& label);

  // How each panel sends a click on a menu item: GNOME's and Plasma's Event with their own data
  // types, libdbusmenu-glib hosts (Xfce) the EventGroup form.
  enum class ClickStyle { kGnome, kPlasma, kXfce };
  // Clicks and waits for the answer; the error's name, or "" when the call was answered.
  std::string ClickExpectingReply(std::int32_t id, ClickStyle style);
  // Clicks the entry labelled `label` as GNOME's panel does, not minding an unanswered call (the
  // program may end before it answers); false when there is no such entry.
  bool Click(const std::string& label);

  // Calls an item method; the error's name, or "" when it succeeded.
  template <typename... Args>
  std::string CallItem(const std::string& method, const Args&... args) {
    try {
      item_->callMethod(method).onInterface(kItemInterface).withArguments(args...);
      return "";
    } catch (const sdbus::Error& e) {
      return e.getName();
    }
  }

  static constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
  static constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> item_;
  std::unique_ptr<sdbus::IProxy> menu_;
};

}  // namespace testkit
