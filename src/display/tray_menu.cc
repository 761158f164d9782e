/*
 * Sets up the tray's icon and menu once the tray service is ready, and acts on clicks. SysTray
 * creates the service and the app, registers a way for other code to quit the loop, and hands the
 * calling thread to the service's loop. onReady sets the title and tooltip, loads the first icon,
 * then starts an updater thread that swaps between the normal and warning icons as the module's
 * processing flag changes. It then adds the menu items in a fixed order and starts a listener
 * thread that maps each clicked id to an action. A failed icon load quits the tray loop.
 */
#include "display/tray_menu.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "display/actions/actions.h"
#include "display/actions/show_on_start.h"
#include "display/window/window.h"
#include "utils/log.h"
#include "utils/settings.h"
#include "utils/supervisor.h"

namespace display {
namespace {

// How often the updater reads the processing flag, so an icon change shows up within about this
// long.
constexpr auto kIconPollInterval = std::chrono::seconds(1);

// Reads in 16 KiB chunks until read returns 0, retrying a read interrupted by a signal (EINTR). An
// empty file gives an empty vector, not an error; SetIcon's decode then rejects it.
utils::Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::SysError("open " + path, errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return utils::SysError("read " + path, err);
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

void TrayApp::onReady() {
  const utils::RuntimeSettings& s = utils::Settings();
  tray_.SetTitle(s.ModuleName);
  tray_.SetTooltip(s.ModuleName);
  // The loop is already quitting when this fails: no updater, menu or window.
  if (!SetIcon("favicon.ico")) return;
  // The updater starts only after favicon.ico is in place, which matches its starting last_seen of
  // false.
  updater_ = std::thread([this] { updateIcon(); });

  // Every id is stored before the listener starts, so listen reads them without a lock.
  config_item_ = tray_.AddMenuItem(s.ModuleName, "");
  // For any other module browser_item_ stays empty, so its branch in listen never matches.
  if (s.ModuleName == "Keldo_Server") {
    browser_item_ = tray_.AddMenuItem("Open browser", "Open browser");
  }
  logs_window_item_ = tray_.AddMenuItem("Logs - Window", "");
  web_log_item_ = tray_.AddMenuItem("Logs - Web", "View web log");
  logs_folder_item_ = tray_.AddMenuItem("Logs - Folder", "View logs folder");
  shortcut_item_ = tray_.AddMenuItem("Create Desktop Shortcut", "");
  itemToggleShowOnStart = tray_.AddMenuItem(showText, "");
  exit_item_ = tray_.AddMenuItem("Exit", "Exit the whole app");
  // Replaces the placeholder title showText with the text that matches the marker file.
  determineShowToggle();

  listener_ = std::thread([this] { listen(); });
  CreateWindow();
}

void TrayApp::onExit() { utils::Log("Exiting..."); }

bool TrayApp::SetIcon(const std::string& name) {
  const std::string path = utils::Settings().ExeDir + "/assets/" + name;
  utils::Status status;
  // A read error and a decode error both end in the same log-and-quit path below.
  if (auto bytes = ReadWholeFile(path); !bytes) {
    status = bytes.error();
  } else {
    status = tray_.SetIcon(*bytes);
  }
  if (status) return true;
  utils::Log("Error loading icon: " + status.error().message);
  tray_.Quit();
  return false;
}

void TrayApp::updateIcon() {
  // Example: if processing is already true on the first pass, 'true != false' switches to the
  // warning icon at once; if it is false, nothing is reloaded.
  bool last_seen = false;
  // Never returns; the thread runs until the process ends.
  for (;;) {
    const bool processing = utils::IsModuleProcessing.load();
    if (processing != last_seen) {
      // A failure quits the tray loop and so ends the program; nothing more to do here.
      (void)SetIcon(processing ? "favicon-warning.ico" : "favicon.ico");
    }
    last_seen = processing;
    std::this_thread::sleep_for(kIconPollInterval);
  }
}

void TrayApp::determineShowToggle() {
  const std::string text = ShowToggleText();
  tray_.SetMenuItemTitle(itemToggleShowOnStart, text);
  tray_.SetMenuItemTooltip(itemToggleShowOnStart, text);
}

void TrayApp::toggleShowOnStart() {
  // Two quick clicks would otherwise both read the marker before either changed it.
  std::lock_guard lock(toggle_mu_);
  if (isHiddenOnStart()) {
    showOnStart();
  } else {
    hideOnStart();
  }
  // Also after a failure, so the title names the state the marker is really in.
  determineShowToggle();
}

void TrayApp::listen() {
  for (;;) {
    const std::optional<MenuItemId> clicked = tray_.WaitForClick();
    // WaitForClick gives nullopt only after the tray quits, which is the listener's only way out.
    if (!clicked) return;  // the tray quit
    const MenuItemId id = *clicked;
    if (id == config_item_) {
      // Slow actions go to the task group so the listener can take the next click at once.
      tasks_.Start(showConfigWindow);
    } else if (browser_item_ && id == *browser_item_) {
      OpenWithDesktop("http://localhost:" + std::to_string(utils::WebUIPort.load()) + "/");
    } else if (id == logs_window_item_) {
      tasks_.Start(showLogsWindow);
    } else if (id == web_log_item_) {
      showWebLog();
    } else if (id == logs_folder_item_) {
      openLogLocation();
    } else if (id == shortcut_item_) {
      tasks_.Start(CreateDesktopShortcut);
    } else if (id == itemToggleShowOnStart) {
      tasks_.Start([this] { toggleShowOnStart(); });
    } else if (id == exit_item_) {
      // Runs on the listener thread itself.
      ExitNode();
    }
  }
}

utils::Status SysTray() {
  // Neither is ever destroyed (see the header): the process ends right after the loop quits.
  TrayService* service = TrayService::Create().release();
  TrayApp* app = new TrayApp(*service);
  SetTrayQuitRequest([service] { service->Quit(); });
  // Blocks on the calling thread until the loop has quit and onExit has run.
  return service->Run([app] { app->onReady(); }, [app] { app->onExit(); });
}

}  // namespace display
