// keldo_test_panel: the desktop panel's side for the package scripts. It serves
// org.kde.StatusNotifierWatcher on a given bus, waits until a tray icon registers, prints
// "registered <bus name><object path>", then clicks the named menu items in order as a panel does.
//
//   keldo_test_panel [--stay] <bus address> <timeout seconds> [menu item label ...]
//
// Exit status 0 when the icon registered and every item was found and clicked, 1 otherwise
// (with one line on standard error saying which step failed). With --stay the watcher stays on
// the bus after that until the panel is stopped with SIGTERM or SIGINT. Single-threaded apart from the
// watcher's bus loop.

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_watcher.h"

namespace {

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;
constexpr const char* kMenu = "com.canonical.dbusmenu";

// The id of the top-level menu item with this label (mnemonic escapes undone), or -1.
std::int32_t IdOf(sdbus::IProxy& menu, const std::string& wanted) {
  std::uint32_t revision = 0;
  Layout root;
  menu.callMethod("GetLayout")
      .onInterface(kMenu)
      .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
      .storeResultsTo(revision, root);
  for (const sdbus::Variant& child : root.get<2>()) {
    const Layout item = child.get<Layout>();
    Props props = item.get<1>();
    std::string label = props.count("label") ? props["label"].get<std::string>() : "";
    for (std::size_t at = label.find("__"); at != std::string::npos; at = label.find("__", at + 1)) {
      label.erase(at, 1);
    }
    if (label == wanted) return item.get<0>();
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool stay = argc > 1 && std::string(argv[1]) == "--stay";
  if (stay) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::cerr << "usage: keldo_test_panel [--stay] <bus address> <timeout seconds> [label ...]\n";
    return 2;
  }
  // With --stay, blocked before the watcher's thread starts, so only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (stay) pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const std::string address = argv[1];
  const auto timeout = std::chrono::seconds(std::stoi(argv[2]));
  display::testing::FakeWatcher watcher(address);
  if (utils::Status st = watcher.Start(); !st) {
    std::cerr << "keldo_test_panel: watcher: " << st.error().message << "\n";
    return 1;
  }
  if (!watcher.WaitForRegistrations(1, timeout)) {
    std::cerr << "keldo_test_panel: no tray icon registered\n";
    return 1;
  }
  const std::string key = watcher.Registrations().front();
  std::cout << "registered " << key << std::endl;
  try {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address);
    auto menu = sdbus::createProxy(*connection, key.substr(0, key.find('/')), "/MenuBar");
    for (int i = 3; i < argc; ++i) {
      // The item registers before its menu is built: look again until the item is there.
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      std::int32_t id = IdOf(*menu, argv[i]);
      while (id < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        id = IdOf(*menu, argv[i]);
      }
      if (id < 0) {
        std::cerr << "keldo_test_panel: no menu item " << argv[i] << "\n";
        return 1;
      }
      menu->callMethod("Event").onInterface(kMenu).withArguments(
          id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
      std::cout << "clicked " << argv[i] << std::endl;
    }
  } catch (const sdbus::Error& e) {
    std::cerr << "keldo_test_panel: " << e.getName() << ": " << e.getMessage() << "\n";
    return 1;
  }
  if (stay) {
    int sig = 0;
    sigwait(&stop, &sig);
  }
  return 0;
}
