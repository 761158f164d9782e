// Index of this file:
// [SECTION] Impl: the commands from other threads, the state the tray's thread owns
// [SECTION] Connection: set-up, a lost server, reconnecting, the manager's selection
// [SECTION] Thread loop and commands
// [SECTION] Events: the dock's, the icon window's (clicks, hover), the popups'
// [SECTION] Dock and withdraw
// [SECTION] Public API
// The windows it drives are rooms of their own: the icon window (icon_window.h), the tooltip
// (tooltip.h), the popup menu (popup_menu.h), what they share (tray_screen.h, pixel_format.h),
// and Xlib's process-wide error handlers (x_errors.h).

#include "display/xembed/xembed_tray.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "display/xembed/dock_protocol.h"
#include "display/xembed/icon_window.h"
#include "display/xembed/popup_menu.h"
#include "display/xembed/tooltip.h"
#include "display/xembed/tray_screen.h"
#include "display/xembed/x_errors.h"
#include "utils/base/mutex.h"
#include "utils/base/thread_start.h"
#include "utils/runtime/log.h"

// Xlib defines Status as a macro, which would rename our result type; no Xlib call below
// needs the name.
#undef Status

namespace display {
namespace {

using Clock = std::chrono::steady_clock;
using xembed::DockState;

// After a lost display, how soon and how often to look for a new server at the same name.
constexpr auto kReconnectFirst = std::chrono::seconds(1);
constexpr auto kReconnectMax = std::chrono::seconds(30);

}  // namespace

//-------------------------------------------------------------------------------------------------
// [SECTION] Impl: the commands from other threads, the state the tray's thread owns
//-------------------------------------------------------------------------------------------------

class XEmbedTray::Impl {
 public:
  Impl(XEmbedTrayOptions options, std::string display_name, Display* display)
      : options_(std::move(options)), display_name_(std::move(display_name)), dpy_(display) {
    screen_.wm_class = options_.wm_class;
  }

  ~Impl() {
    {
      utils::MutexLock lock(&mutex_);
      quit_ = true;
    }
    Wake();
    if (thread_.joinable()) {
      thread_.join();  // the thread closes the display
    } else if (dpy_ != nullptr) {
      xembed::ForgetTrayConnection(dpy_);
      XCloseDisplay(dpy_);
    }
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  utils::Status Init() {
    ConnectionSetUp();
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return utils::Error{"eventfd failed"};
    return utils::Status::Ok();
  }

  utils::Status StartThread() {
    utils::Result<std::thread> thread = utils::StartThread("X11 tray", [this] { Loop(); });
    if (!thread) return thread.error();
    thread_ = std::move(*thread);
    return utils::Status::Ok();
  }

  void SetWatcherPresent(bool present) {
    {
      utils::MutexLock lock(&mutex_);
      watcher_ = present;
      watcher_dirty_ = true;
    }
    Wake();
  }
  void SetIcon(std::vector<IcoImage> images) {
    {
      utils::MutexLock lock(&mutex_);
      icon_ = std::move(images);
      icon_dirty_ = true;
    }
    Wake();
  }
  void SetTooltip(const std::string& title, const std::string& description) {
    {
      utils::MutexLock lock(&mutex_);
      if (title == title_ && description == description_) return;  // redrawn only on change
      title_ = title;
      description_ = description;
      tooltip_dirty_ = true;
    }
    Wake();
  }
  bool HasManager() const { return has_manager_.load(); }
  bool Docked() const { return embedded_.load(); }

 private:
  void Wake() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  }

  void Loop();
  void ConnectionSetUp();
  void ForgetConnection();
  bool Reconnect();
  bool WaitOrQuit(std::chrono::milliseconds timeout);
  void ApplyCommands();
  void Handle(const XEvent& event);
  void HandleIconEvent(const XEvent& event);
  void Act(DockState::Action action);
  void Dock();
  void Withdraw();
  void WatchManager();
  void SetEmbedded(bool embedded);

  const XEmbedTrayOptions options_;
  const std::string display_name_;
  Display* dpy_;  // the thread's once it runs; a new one after a lost server
  xembed::TrayAtoms atoms_;
  int wake_fd_ = -1;
  std::atomic<bool> lost_{false};
  std::atomic<bool> has_manager_{false};
  std::atomic<bool> embedded_{false};
  std::thread thread_;

  mutable utils::Mutex mutex_;
  bool quit_ GUARDED_BY(mutex_) = false;
  bool watcher_ GUARDED_BY(mutex_) = true;
  bool watcher_dirty_ GUARDED_BY(mutex_) = false;
  std::vector<IcoImage> icon_ GUARDED_BY(mutex_);
  bool icon_dirty_ GUARDED_BY(mutex_) = false;
  std::string title_ GUARDED_BY(mutex_);
  std::string description_ GUARDED_BY(mutex_);
  bool tooltip_dirty_ GUARDED_BY(mutex_) = false;

  // The rest belongs to the thread.
  DockState dock_;
  std::vector<IcoImage> images_;
  xembed::TrayScreen screen_;
  xembed::IconWindow icon_win_{&screen_};
  xembed::Tooltip tooltip_{&screen_};
  xembed::PopupMenu menu_{&screen_};
};

//-------------------------------------------------------------------------------------------------
// [SECTION] Connection: set-up, a lost server, reconnecting, the manager's selection
//-------------------------------------------------------------------------------------------------

void XEmbedTray::Impl::ConnectionSetUp() {
  // Ours before the first round trip, so that a server lost meanwhile cannot end the process.
  xembed::AddTrayConnection(dpy_, &lost_);
  screen_.Open(dpy_);
  const std::string selection = xembed::SelectionName(screen_.screen);
  atoms_.selection = XInternAtom(dpy_, selection.c_str(), False);
  atoms_.opcode = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
  atoms_.manager = XInternAtom(dpy_, "MANAGER", False);
  atoms_.xembed_info = XInternAtom(dpy_, "_XEMBED_INFO", False);
  atoms_.tray_visual = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_VISUAL", False);
  // MANAGER announcements arrive on the root window as StructureNotify events.
  XSelectInput(dpy_, screen_.root, StructureNotifyMask);
  WatchManager();
  XFlush(dpy_);
}

// The server is gone and with it every window, font and GC of ours: only the handles are
// dropped. The dead connection itself is left open, as closing it would only report the loss
// again; one small leak per lost server.
void XEmbedTray::Impl::ForgetConnection() {
  icon_win_.Forget();
  tooltip_.Forget();
  menu_.Forget();
  screen_.Forget();
  dock_ = DockState();
  {
    utils::MutexLock lock(&mutex_);
    watcher_dirty_ = true;  // the new state learns the watcher's presence again
  }
  dpy_ = nullptr;
  SetEmbedded(false);
  has_manager_.store(false);
}

// Sleeps up to `timeout` or until woken; true when the tray is being destroyed.
bool XEmbedTray::Impl::WaitOrQuit(std::chrono::milliseconds timeout) {
  pollfd fd{wake_fd_, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(timeout.count())) > 0) {
    std::uint64_t count;
    (void)!read(wake_fd_, &count, sizeof count);
  }
  utils::MutexLock lock(&mutex_);
  return quit_;
}

// Looks for a server at the same display name again, less often the longer it stays away, as a
// restarted X server (or a display manager's new one) may come back under it. False when the
// tray is being destroyed first.
bool XEmbedTray::Impl::Reconnect() {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectFirst);
  for (;;) {
    if (WaitOrQuit(wait)) return false;
    if (Display* display = XOpenDisplay(display_name_.c_str())) {
      dpy_ = display;
      lost_.store(false);
      ConnectionSetUp();  // the loop then docks if a manager is there and no watcher
      return true;
    }
    wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectMax));
  }
}

// Looks for the manager with the server grabbed, so it cannot change hands between the look
// and the subscription to its destruction.
void XEmbedTray::Impl::WatchManager() {
  XGrabServer(dpy_);
  const Window manager = XGetSelectionOwner(dpy_, atoms_.selection);
  if (manager != None) XSelectInput(dpy_, manager, StructureNotifyMask);
  XUngrabServer(dpy_);
  XFlush(dpy_);
  has_manager_.store(manager != None);
  if (manager != None) Act(dock_.ManagerFound(manager));
}

//-------------------------------------------------------------------------------------------------
// [SECTION] Thread loop and commands
//-------------------------------------------------------------------------------------------------

void XEmbedTray::Impl::Loop() {
  for (;;) {
    {
      utils::MutexLock lock(&mutex_);
      if (quit_) break;
    }
    ApplyCommands();
    while (!lost_.load() && XPending(dpy_) > 0) {
      XEvent event{};
      XNextEvent(dpy_, &event);
      if (lost_.load()) break;  // the event was never filled in
      Handle(event);
    }
    if (lost_.load()) {
      utils::Log("Lost the connection to the X display " + display_name_ +
                 "; the X11 tray icon is gone until a display is back there");
      ForgetConnection();
      if (!Reconnect()) return;
      continue;
    }
    XFlush(dpy_);

    int timeout_ms = -1;
    if (const std::optional<Clock::time_point> due = tooltip_.due()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now());
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    tooltip_.ShowIfDue(Clock::now(), !menu_.IsOpen());
  }
  Withdraw();
  screen_.Close();
  xembed::ForgetTrayConnection(dpy_);
  XCloseDisplay(dpy_);
}

void XEmbedTray::Impl::ApplyCommands() {
  std::optional<bool> watcher;
  bool icon_changed = false;
  std::optional<std::pair<std::string, std::string>> tip;
  {
    utils::MutexLock lock(&mutex_);
    if (watcher_dirty_) watcher = watcher_;
    watcher_dirty_ = false;
    if (icon_dirty_) {
      images_ = icon_;
      icon_dirty_ = false;
      icon_changed = true;
    }
    if (tooltip_dirty_) {
      tip.emplace(title_, description_);
      tooltip_dirty_ = false;
    }
  }
  if (watcher) Act(dock_.SetWatcherPresent(*watcher));
  if (icon_changed) icon_win_.Draw(images_);
  if (tip) tooltip_.SetText(tip->first, tip->second);
}

//-------------------------------------------------------------------------------------------------
// [SECTION] Events: the dock's, the icon window's (clicks, hover), the popups'
//-------------------------------------------------------------------------------------------------

void XEmbedTray::Impl::Act(DockState::Action action) {
  if (action == DockState::Action::kDock) Dock();
  if (action == DockState::Action::kWithdraw) Withdraw();
}

void XEmbedTray::Impl::Handle(const XEvent& event) {
  if (const Window announced = xembed::AnnouncedManager(event, atoms_); announced != None) {
    XSelectInput(dpy_, announced, StructureNotifyMask);
    has_manager_.store(true);
    Act(dock_.ManagerFound(announced));
    return;
  }
  if (event.type == DestroyNotify && event.xdestroywindow.window == dock_.manager()) {
    has_manager_.store(false);
    Act(dock_.WindowDestroyed(event.xdestroywindow.window));
    return;
  }
  if (menu_.Wants(event)) {
    if (const std::optional<std::int32_t> chosen = menu_.Handle(event)) {
      if (options_.on_menu_click) options_.on_menu_click(*chosen);
    }
    return;
  }
  if (event.xany.window == tooltip_.window()) {
    if (event.type == Expose && event.xexpose.count == 0) tooltip_.Draw();
    return;
  }
  if (icon_win_.window() != None && event.xany.window == icon_win_.window()) {
    HandleIconEvent(event);
  }
}

void XEmbedTray::Impl::HandleIconEvent(const XEvent& event) {
  switch (event.type) {
    case ReparentNotify:
      if (event.xreparent.parent == screen_.root) {
        Act(dock_.IconReparentedToRoot());
      } else {
        SetEmbedded(true);
      }
      break;
    case ConfigureNotify:
      if (icon_win_.Resized(event.xconfigure.width, event.xconfigure.height)) {
        icon_win_.Draw(images_);
      }
      break;
    case Expose:
      if (event.xexpose.count == 0) icon_win_.Draw(images_);
      break;
    case EnterNotify:
      tooltip_.PointerEntered(event.xcrossing.x_root, event.xcrossing.y_root, Clock::now());
      break;
    case MotionNotify:
      tooltip_.PointerMoved(event.xmotion.x_root, event.xmotion.y_root);
      break;
    case LeaveNotify:
      tooltip_.PointerLeft();
      break;
    case ButtonPress:
      tooltip_.Cancel();
      break;
    case ButtonRelease: {
      const XButtonEvent& b = event.xbutton;
      if (!icon_win_.Contains(b.x, b.y)) break;
      if (b.button == Button1 && options_.on_activate) options_.on_activate();
      if (b.button == Button3) {
        tooltip_.Cancel();
        if (options_.menu) menu_.Open(options_.menu(), b.x_root, b.y_root, b.time);
      }
      break;
    }
    default:
      break;
  }
}

//-------------------------------------------------------------------------------------------------
// [SECTION] Dock and withdraw
//-------------------------------------------------------------------------------------------------

void XEmbedTray::Impl::SetEmbedded(bool embedded) {
  if (embedded_.exchange(embedded) != embedded && options_.on_docked) options_.on_docked(embedded);
}

void XEmbedTray::Impl::Dock() {
  Withdraw();
  icon_win_.Dock(dock_.manager(), atoms_);
}

void XEmbedTray::Impl::Withdraw() {
  menu_.Close();
  tooltip_.PointerLeft();
  icon_win_.Destroy();
  SetEmbedded(false);
}

//-------------------------------------------------------------------------------------------------
// [SECTION] Public API
//-------------------------------------------------------------------------------------------------

XEmbedTray::XEmbedTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XEmbedTray::~XEmbedTray() = default;

utils::Result<std::unique_ptr<XEmbedTray>> XEmbedTray::Start(XEmbedTrayOptions options) {
  const char* name = options.display.empty() ? nullptr : options.display.c_str();
  if (name == nullptr && std::getenv("DISPLAY") == nullptr) {
    return utils::Error{"no X display (DISPLAY is not set)"};
  }
  xembed::InstallErrorHandlers();
  const std::string display_name = name != nullptr ? name : std::getenv("DISPLAY");
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return utils::Error{"cannot open the X display " + display_name};
  auto impl = std::make_unique<Impl>(std::move(options), display_name, display);
  if (utils::Status s = impl->Init(); !s) return s.error();
  if (utils::Status s = impl->StartThread(); !s) return s.error();
  return std::unique_ptr<XEmbedTray>(new XEmbedTray(std::move(impl)));
}

void XEmbedTray::SetWatcherPresent(bool present) { impl_->SetWatcherPresent(present); }
void XEmbedTray::SetIcon(std::vector<IcoImage> images) { impl_->SetIcon(std::move(images)); }
void XEmbedTray::SetTooltip(const std::string& title, const std::string& description) {
  impl_->SetTooltip(title, description);
}
bool XEmbedTray::HasManager() const { return impl_->HasManager(); }
bool XEmbedTray::Docked() const { return impl_->Docked(); }

}  // namespace display
