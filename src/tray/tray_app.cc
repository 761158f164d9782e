#include "tray/tray_app.h"

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "display/actions/actions.h"
#include "display/actions/autostart.h"
#include "display/actions/show_on_start.h"
#include "utils/base/thread_start.h"
#include "utils/supervision/startup.h"
#include "utils/runtime/app_events.h"
#include "utils/base/file_ops.h"
#include "utils/runtime/log.h"
#include "utils/supervision/module_state.h"
#include "utils/runtime/settings.h"
#include "utils/supervision/supervisor.h"
#include "tray/tray_texts.h"

namespace tray {

using display::hideOnStart;
using display::isHiddenOnStart;
using display::IsStartedAtLogin;
using display::SetStartAtLogin;
using display::showOnStart;
using display::ShowToggleText;

namespace {

// The shipped icons are a few KiB; a file far beyond that (a link to an endless device) is an
// error, not an allocation.
constexpr std::size_t kMaxIconFileBytes = std::size_t{4} << 20;
// How long a tray may take to take the icon at start (a watcher's answer, a dock) before the
// program counts as having none.
constexpr auto kNoTrayGrace = std::chrono::seconds(5);

// The icon theme shipped beside the .ico files: <ExeDir>/assets/icons/hicolor/<n>x<n>/apps/
// keldo-tray-<stem>.png, the same pictures for hosts that take icons by name only.
std::string IconThemePath() { return utils::Settings().ExeDir + "/assets/icons"; }

std::string ThemeIconName(const std::string& ico_name) {
  std::string stem = ico_name.substr(0, ico_name.rfind(".ico"));
  return "keldo-tray-" + stem;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void TrayApp::onReady() {
  const utils::RuntimeSettings& s = utils::Settings();
  tray_.SetTitle(s.ModuleName);
  tray_.SetTooltip(s.ModuleName);
  if (IsFile(IconThemePath() + "/hicolor/index.theme")) tray_.SetIconThemePath(IconThemePath());
  // The loop is already quitting when this fails: no updater, menu or window.
  if (!SetIcon("favicon.ico")) return;
  // Notify only queues a message on the bus, so the publisher (the supervisor) does not wait;
  // but after a failed start the process ends at once, so that message is seen off first.
  utils::SetAppEventListener([this, name = s.ModuleName](const utils::AppEvent& event) {
    const bool ending = event.kind == utils::AppEventKind::kWorkerStartFailed;
    tray_.Notify(NotificationFor(event, name),
                 ending ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(0));
  });
  // The updater re-reads the module's state and whether a tray shows the icon on either news.
  auto wake_updater = [this] {
    {
      utils::MutexLock lock(&stop_mu_);
      state_changed_ = true;
    }
    stop_cv_.notify_all();
  };
  state_listener_ = utils::AddModuleStateListener(wake_updater);
  tray_.SetIconShownListener(wake_updater);
  utils::Result<std::thread> updater = utils::StartThread("tray icon", [this] { updateIcon(); });
  if (!updater) utils::ExitIfNotStarted("tray icon updater", updater.error());
  updater_ = std::move(*updater);

  for (MenuRow& row : MenuRows()) {
    const MenuItemId id = row.kind == MenuRow::Kind::kCheck
                              ? tray_.AddCheckMenuItem(row.label, row.tooltip, row.checked)
                              : tray_.AddMenuItem(row.label, row.tooltip);
    if (row.id != nullptr) *row.id = id;
    items_.push_back(Item{id, row.kind, std::move(row.label), std::move(row.action)});
  }
  determineShowToggle();

  utils::Result<std::thread> listener = utils::StartThread("tray menu", [this] { listen(); });
  if (!listener) utils::ExitIfNotStarted("tray menu", listener.error());
  listener_ = std::move(*listener);
  actions_.create_window();
}

std::vector<MenuRow> TrayApp::MenuRows() {
  using Kind = MenuRow::Kind;
  const utils::RuntimeSettings& s = utils::Settings();
  std::vector<MenuRow> rows;
  rows.push_back({s.ModuleName, "", Kind::kInline, actions_.show_config_window});
  if (s.Kind() == utils::ModuleKind::kServer) {
    // The port is read at the click: a save may have moved it.
    rows.push_back({"Open browser", "Open browser", Kind::kInline, [this] {
                      actions_.open("http://localhost:" +
                                    std::to_string(utils::WebUIPort.load()) + "/");
                    }});
  }
  rows.push_back({"Logs - Window", "", Kind::kInline, actions_.show_logs_window});
  rows.push_back({"Logs - Web", "View web log", Kind::kInline, actions_.show_web_log});
  rows.push_back({"Logs - Folder", "View logs folder", Kind::kInline, actions_.open_log_location});
  rows.push_back(
      {"Create Desktop Shortcut", "", Kind::kTask, actions_.create_desktop_shortcut});
  // Titled by determineShowToggle once the menu is built.
  rows.push_back({display::showText, "", Kind::kTask, [this] { toggleShowOnStart(); }, false,
                  &itemToggleShowOnStart});
  rows.push_back({display::kStartAtLoginText, "Start " + s.ModuleName + " when you log in",
                  Kind::kCheck, [this] { toggleStartAtLogin(); }, display::IsStartedAtLogin(),
                  &start_at_login_item_});
  rows.push_back({"Exit", "Exit the whole app", Kind::kInline, actions_.exit});
  return rows;
}

TrayApp::~TrayApp() {
  utils::SetAppEventListener({});  // both point at this object
  if (state_listener_) utils::RemoveModuleStateListener(*state_listener_);
  tray_.SetIconShownListener({});
  {
    utils::MutexLock lock(&stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (updater_.joinable()) updater_.join();
  if (listener_.joinable()) listener_.join();  // ends once the tray has quit
}

void TrayApp::onExit() {
  // The loop quits only on the way out (Exit, an icon that failed to load).
  utils::StopWaitingForOutput();
  utils::Log("Exiting...");
}

bool TrayApp::SetIcon(const std::string& name) {
  const std::string path = utils::Settings().ExeDir + "/assets/" + name;
  utils::Status status;
  if (auto bytes = utils::ReadWholeFile(path, kMaxIconFileBytes); !bytes) {
    status = bytes.error();
  } else {
    // A name only where the theme has the picture: a host that prefers names would otherwise
    // draw a placeholder instead of the pixmaps.
    const std::string icon_name = ThemeIconName(name);
    const bool named =
        IsFile(IconThemePath() + "/hicolor/32x32/apps/" + icon_name + ".png");
    status = tray_.SetIcon(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
        named ? icon_name : std::string());
  }
  if (status) return true;
  // The program ends from here (main stops the worker once the loop quits): nothing on the way
  // out may wait for standard output, nobody may be reading it.
  utils::StopWaitingForOutput();
  utils::Log("Error loading icon: " + status.error().message);
  tray_.Quit();
  return false;
}

void TrayApp::updateIcon() {
  const auto ready_at = std::chrono::steady_clock::now();
  bool last_seen = false;
  for (;;) {
    // The same reading as the window's badges; the service announces only a changed text.
    const utils::ModuleState state = utils::ReadModuleState();
    if (state.processing != last_seen) {
      // A failure quits the tray loop and so ends the program; nothing more to do here.
      (void)SetIcon(state.processing ? "favicon-warning.ico" : "favicon.ico");
    }
    last_seen = state.processing;
    tray_.SetTooltipDescription(StatusDescription(state));
    FollowTrayPresence(tray_.IconShown(), std::chrono::steady_clock::now() - ready_at);
    // Asleep until the state or the tray's presence changes: an idle tray costs no wake-ups.
    // Only until the start's tray check is done does it also wake once a second, for its grace
    // period to run out.
    utils::MutexLock lock(&stop_mu_);
    if (start_window_checked_) {
      while (!stop_ && !state_changed_) stop_cv_.wait(stop_mu_);
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!stop_ && !state_changed_ &&
             stop_cv_.wait_until(stop_mu_, until) == std::cv_status::no_timeout) {
      }
    }
    if (stop_) return;
    state_changed_ = false;
  }
}

// Without a tray the window is the only way to the program: it minimizes instead of closing,
// and a hidden-on-start window opens anyway once no tray has taken the icon at start.
void TrayApp::FollowTrayPresence(bool shown, std::chrono::steady_clock::duration since_ready) {
  actions_.tray_icon_shown(shown);
  if (start_window_checked_) return;
  if (shown) {
    start_window_checked_ = true;
  } else if (since_ready >= kNoTrayGrace) {
    start_window_checked_ = true;
    if (isHiddenOnStart() && actions_.windows_started() == 0) actions_.show_window();
  }
}

void TrayApp::determineShowToggle() {
  const std::string text = ShowToggleText();
  tray_.SetMenuItemTitle(itemToggleShowOnStart, text);
  tray_.SetMenuItemTooltip(itemToggleShowOnStart, text);
}

void TrayApp::toggleShowOnStart() {
  // Two quick clicks would otherwise both read the marker before either changed it.
  utils::MutexLock lock(&toggle_mu_);
  if (isHiddenOnStart()) {
    showOnStart();
  } else {
    hideOnStart();
  }
  // Also after a failure, so the title names the state the marker is really in.
  determineShowToggle();
}

void TrayApp::toggleStartAtLogin() {
  utils::MutexLock lock(&toggle_mu_);
  if (utils::Status st = SetStartAtLogin(!IsStartedAtLogin()); !st) {
    utils::Log("Error changing Start at Login: " + st.error().message);
  }
  tray_.SetMenuItemChecked(start_at_login_item_, IsStartedAtLogin());
}

void TrayApp::listen() {
  for (;;) {
    const std::optional<MenuItemId> clicked = tray_.WaitForClick();
    if (!clicked) return;  // the tray quit
    if (*clicked == display::kPrimaryAction) {
      actions_.show_window();
      continue;
    }
    for (const Item& item : items_) {
      if (item.id != *clicked) continue;
      if (item.kind == MenuRow::Kind::kInline) {
        item.action();
      } else {
        utils::ExitIfNotStarted(item.label, tasks_.Start("menu item", item.action));
      }
      break;
    }
  }
}

utils::Status SysTray() {
  // Neither is ever destroyed (see the header): the process ends right after the loop quits.
  TrayService* service = TrayService::Create().release();
  TrayApp* app = new TrayApp(*service);
  display::SetTrayQuitRequest([service] { service->Quit(); });
  return service->Run([app] { app->onReady(); }, [app] { app->onExit(); });
}

}  // namespace tray
