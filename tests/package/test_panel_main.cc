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
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_watcher.h"
#include "testing/panel.h"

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
  testkit::FakeWatcher watcher(address);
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
    testkit::Panel panel(address, key);
    for (int i = 3; i < argc; ++i) {
      // The item registers before its menu is built: look again until the item is there.
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      std::int32_t id = panel.IdOf(argv[i]);
      while (id < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        id = panel.IdOf(argv[i]);
      }
      if (id < 0) {
        std::cerr << "keldo_test_panel: no menu item " << argv[i] << "\n";
        return 1;
      }
      const std::string error = panel.ClickExpectingReply(id, testkit::Panel::ClickStyle::kGnome);
      if (!error.empty()) {
        std::cerr << "keldo_test_panel: clicking " << argv[i] << ": " << error << "\n";
        return 1;
      }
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
