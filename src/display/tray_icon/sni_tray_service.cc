// TrayService over D-Bus: a StatusNotifierItem with a dbusmenu menu on a connection of its own.
//
// A dedicated connection, because closing it is what makes every watcher drop the icon, and its
// unique name is what gets registered (well-known names fail inside sandboxes).

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "display/tray_icon/bus_load.h"
#include "display/tray_icon/dbusmenu_server.h"
#include "display/ico/ico_decode.h"
#include "display/tray_icon/sni_click_queue.h"
#include "display/tray_icon/sni_item.h"
#include "display/tray_icon/sni_notifier.h"
#include "display/tray_icon/sni_registration.h"
#include "display/tray_icon/tray_service.h"
#include "display/xembed/xembed_tray.h"
#include "utils/base/mutex.h"
#include "utils/base/text.h"
#include "utils/runtime/log.h"
#include "utils/base/thread_start.h"
#include "utils/supervision/startup.h"
#include "utils/runtime/settings.h"

namespace display {
namespace {

constexpr const char* kMenuPath = "/MenuBar";
// Enough for a user clicking ahead of a listener busy with the last click; more is a mistake.
constexpr std::size_t kClickQueueCapacity = 8;
// How long a click waits for output queued before its reply to leave.
constexpr auto kReplyFlushLimit = std::chrono::seconds(2);

std::string DefaultId() {
  const std::string& name = utils::Settings().ModuleName;
  return utils::AsciiLowered(name.empty() ? "keldo_tray" : name);
}

class SniTrayService final : public TrayService {
 public:
  explicit SniTrayService(TrayServiceOptions options)
      : options_(std::move(options)),
        item_id_(options_.id.empty() ? DefaultId() : options_.id),
        clicks_(kClickQueueCapacity),
        item_(item_id_, kMenuPath, [this] { (void)clicks_.Push(kPrimaryAction); }),
        menu_([this](MenuItemId id) { (void)clicks_.Push(id); }) {}  // full: the click is dropped

  ~SniTrayService() override {
    if (ready_thread_.joinable()) ready_thread_.join();
    StopXEmbed();
    // Everything that uses the connection goes before it.
    registration_.reset();
    notifier_.reset();
    item_.Unexport();
    menu_.Unexport();
  }

  utils::Status Run(std::function<void()> on_ready, std::function<void()> on_exit) override;

  void Quit() override {
    if (quit_requested_.exchange(true)) return;
    clicks_.Close();
    sdbus::IConnection* connection;
    {
      utils::MutexLock lock(&mutex_);
      connection = connection_.get();
    }
    // Without a connection yet, Run sees the flag and does not enter the loop.
    if (connection != nullptr) connection->leaveEventLoop();
  }

  void SetTitle(const std::string& title) override { item_.SetTitle(title); }
  void SetTooltip(const std::string& tooltip) override {
    item_.SetTooltip(tooltip);
    utils::MutexLock lock(&mutex_);
    tooltip_ = tooltip;
    if (xembed_) xembed_->SetTooltip(tooltip_, tooltip_description_);
  }
  void SetTooltipDescription(const std::string& description) override {
    item_.SetTooltipDescription(description);
    utils::MutexLock lock(&mutex_);
    tooltip_description_ = description;
    if (xembed_) xembed_->SetTooltip(tooltip_, tooltip_description_);
  }
  void SetIconShownListener(std::function<void()> listener) override {
    utils::MutexLock lock(&shown_listener_mu_);
    shown_listener_ = std::move(listener);
  }
  bool IconShown() const override {
    if (watcher_present_.load()) return true;
    utils::MutexLock lock(&mutex_);
    return xembed_ && xembed_->Docked();
  }

  utils::Status SetIcon(std::span<const std::uint8_t> ico_bytes,
                        const std::string& icon_name) override {
    auto images = DecodeIco(ico_bytes);
    if (!images) return images.error();
    if (!images->empty()) {
      // Notifications show one picture: the largest, which scales down best.
      const IcoImage& largest = *std::max_element(
          images->begin(), images->end(),
          [](const IcoImage& a, const IcoImage& b) { return a.width < b.width; });
      utils::MutexLock lock(&mutex_);
      notify_image_ = largest;
      if (notifier_) notifier_->SetImage(largest);
      icon_ = *images;
      if (xembed_) xembed_->SetIcon(icon_);
    }
    item_.SetIcon(std::move(images).value(), icon_name);
    return utils::Status::Ok();
  }

  void SetIconThemePath(const std::string& path) override { item_.SetIconThemePath(path); }

  void Notify(const DesktopNotification& notification, std::chrono::milliseconds wait) override {
    SniNotifier* notifier;
    {
      utils::MutexLock lock(&mutex_);
      notifier = notifier_.get();  // set once before on_ready, kept until destruction
    }
    if (notifier != nullptr) notifier->Send(notification, wait);
  }

  MenuItemId AddMenuItem(const std::string& title, const std::string& tooltip) override {
    return menu_.Add(title, tooltip);
  }
  void SetMenuItemTitle(MenuItemId id, const std::string& title) override {
    menu_.SetTitle(id, title);
  }
  void SetMenuItemTooltip(MenuItemId id, const std::string& tooltip) override {
    menu_.SetTooltip(id, tooltip);
  }
  MenuItemId AddCheckMenuItem(const std::string& title, const std::string& tooltip,
                              bool checked) override {
    return menu_.AddCheckable(title, tooltip, checked);
  }
  void SetMenuItemChecked(MenuItemId id, bool checked) override { menu_.SetChecked(id, checked); }

  std::optional<MenuItemId> WaitForClick() override {
    std::optional<MenuItemId> id = clicks_.Wait();
    if (id) WaitForRepliesSent();
    return id;
  }

 private:
  utils::Status Connect();
  void StartXEmbed();
  void IconShownMayHaveChanged() {
    utils::MutexLock lock(&shown_listener_mu_);
    if (shown_listener_) shown_listener_();
  }
  void StopXEmbed();
  void OnWatcher(bool present);
  void WaitForRepliesSent();

  const TrayServiceOptions options_;
  const std::string item_id_;
  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> started_{false};
  mutable utils::Mutex mutex_;
  // Set once by Run and kept until destruction, so Quit may use it from any thread.
  std::unique_ptr<sdbus::IConnection> connection_ GUARDED_BY(mutex_);
  std::unique_ptr<SniNotifier> notifier_ GUARDED_BY(mutex_);  // null: no notifications
  std::optional<IcoImage> notify_image_ GUARDED_BY(mutex_);
  // The X11 tray icon, where an X display is; its methods never block.
  std::unique_ptr<XEmbedTray> xembed_ GUARDED_BY(mutex_);
  std::vector<IcoImage> icon_ GUARDED_BY(mutex_);  // for a tray that starts later
  std::string tooltip_ GUARDED_BY(mutex_);
  std::string tooltip_description_ GUARDED_BY(mutex_);
  std::atomic<bool> watcher_present_{false};
  std::atomic<bool> logged_no_tray_{false};
  // Its own lock: the listener is called from the X11 tray's thread and the bus loop, neither of
  // which may wait for mutex_ (StopXEmbed joins the former while the latter takes mutex_).
  utils::Mutex shown_listener_mu_;
  std::function<void()> shown_listener_ GUARDED_BY(shown_listener_mu_);
  SniClickQueue clicks_;
  BusLoad load_;  // before the objects whose handlers use it
  SniItem item_;
  DbusMenuServer menu_;
  std::unique_ptr<SniRegistration> registration_;  // used by the Run thread (and the destructor)
  std::thread ready_thread_;
};

// Exports both objects before anyone is told about them: watchers check the name and hosts read
// the properties as soon as the item is registered.
utils::Status SniTrayService::Connect() {
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = options_.bus_address.empty()
                     ? sdbus::createSessionBusConnection()
                     : sdbus::createSessionBusConnectionWithAddress(options_.bus_address);
  } catch (const sdbus::Error& e) {
    return utils::Error{"cannot connect to the session bus: " + e.getMessage()};
  }
  try {
    item_.Export(*connection, &load_);
    menu_.Export(*connection, kMenuPath, &load_);
    StartXEmbed();  // before the first watcher answer, which it must hear
    auto registration = std::make_unique<SniRegistration>(
        *connection, [this](bool present) { OnWatcher(present); });
    registration->Start();
    registration_ = std::move(registration);
  } catch (const std::exception& e) {
    StopXEmbed();
    item_.Unexport();
    menu_.Unexport();
    return utils::Error{std::string("cannot export the tray on the session bus: ") + e.what()};
  }
  std::unique_ptr<SniNotifier> notifier;
  try {
    notifier = std::make_unique<SniNotifier>(*connection);
  } catch (const std::exception&) {
    // Notifications are a courtesy: the tray works without them.
  }
  utils::MutexLock lock(&mutex_);
  connection_ = std::move(connection);
  notifier_ = std::move(notifier);
  if (notifier_ && notify_image_) notifier_->SetImage(*notify_image_);
  return utils::Status::Ok();
}

// The X11 tray sits beside the bus item and docks only while no watcher takes that one, so no
// desktop shows two icons. Without an X display (Wayland, a console) there is simply none.
void SniTrayService::StartXEmbed() {
  if (!options_.xembed) return;
  XEmbedTrayOptions x;
  x.display = options_.x_display;
  x.wm_class = item_id_;
  x.on_activate = [this] { (void)clicks_.Push(kPrimaryAction); };
  x.on_menu_click = [this](MenuItemId id) { (void)clicks_.Push(id); };
  x.menu = [this] { return menu_.Snapshot(); };
  x.on_docked = [this](bool) { IconShownMayHaveChanged(); };
  auto tray = XEmbedTray::Start(std::move(x));
  if (!tray) return;
  utils::MutexLock lock(&mutex_);
  xembed_ = std::move(tray).value();
  if (!icon_.empty()) xembed_->SetIcon(icon_);
  xembed_->SetTooltip(tooltip_, tooltip_description_);
}

void SniTrayService::StopXEmbed() {
  std::unique_ptr<XEmbedTray> tray;
  {
    utils::MutexLock lock(&mutex_);
    tray = std::move(xembed_);
  }
  tray.reset();  // joins its thread, whose callbacks do not take mutex_
}

// On the bus loop thread: hand the answer to the X11 tray and say once when neither exists.
void SniTrayService::OnWatcher(bool present) {
  watcher_present_.store(present);
  bool x_tray = false;
  {
    utils::MutexLock lock(&mutex_);
    if (xembed_) {
      xembed_->SetWatcherPresent(present);
      x_tray = xembed_->HasManager();
    }
  }
  if (!present && !x_tray && !logged_no_tray_.exchange(true)) utils::Log(kNoTrayMessage);
  IconShownMayHaveChanged();
}

// The menu answers a click's call before it queues the click, and the library writes a reply to
// the socket at once unless earlier output is still queued (a host slow to read a large icon).
// Then the loop thread sends it when the socket drains; the poll events of the connection ask
// for POLLOUT exactly while output is queued. A lost bus or a stuck one does not hold the click
// back for long.
void SniTrayService::WaitForRepliesSent() {
  sdbus::IConnection* connection;
  {
    utils::MutexLock lock(&mutex_);
    connection = connection_.get();
  }
  if (connection == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + kReplyFlushLimit;
  try {
    while ((connection->getEventLoopPollData().events & POLLOUT) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (const sdbus::Error&) {
    // The bus is gone: nothing more will be sent.
  }
}

utils::Status SniTrayService::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  if (started_.exchange(true)) return utils::Error{"the tray loop can run only once"};
  if (utils::Status s = Connect(); !s) {
    clicks_.Close();
    return s;
  }
  // Read after the connection is published: a Quit that came earlier found no connection to
  // wake, so the loop must not start at all.
  if (!quit_requested_.load()) {
    utils::Result<std::thread> ready = utils::StartThread("tray ready", [on_ready = std::move(on_ready)] {
      if (on_ready) on_ready();
    });
    if (!ready) utils::ExitIfNotStarted("tray icon", ready.error());
    ready_thread_ = std::move(*ready);
  }

  utils::Status result;
  if (!quit_requested_.load()) {
    sdbus::IConnection* connection;
    {
      utils::MutexLock lock(&mutex_);
      connection = connection_.get();
    }
    // Loop on this thread, not the library's own: a lost bus throws out of the loop, and only
    // here can that be caught instead of ending the process.
    try {
      connection->enterEventLoop();
    } catch (const sdbus::Error& e) {
      result = utils::Error{"the session bus connection was lost: " + e.getMessage()};
    } catch (const std::exception& e) {
      result = utils::Error{std::string("the tray loop failed: ") + e.what()};
    }
  }
  clicks_.Close();
  // No more retries towards a watcher once the loop that would hear its answers is gone.
  registration_.reset();
  StopXEmbed();
  if (result && on_exit) on_exit();
  return result;
}

}  // namespace

std::unique_ptr<TrayService> TrayService::Create() { return Create(TrayServiceOptions{}); }

std::unique_ptr<TrayService> TrayService::Create(TrayServiceOptions options) {
  return std::make_unique<SniTrayService>(std::move(options));
}

}  // namespace display
