#include "display/xembed/xembed_tray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "display/xembed/dock_protocol.h"
#include "display/xembed/icon_pixels.h"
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

constexpr auto kTooltipDelay = std::chrono::milliseconds(500);
constexpr int kDefaultIconSize = 22;  // until the tray says otherwise
constexpr int kTooltipPad = 6;
// After a lost display, how soon and how often to look for a new server at the same name.
constexpr auto kReconnectFirst = std::chrono::seconds(1);
constexpr auto kReconnectMax = std::chrono::seconds(30);

// Colours of the window's dark theme, so menu and tooltip look like the rest of the program.
constexpr unsigned long kBg = 0x282C34, kBorder = 0x3E4451, kText = 0xDCDFE4,
                        kMuted = 0x7F848E, kHighlight = 0x61AFEF, kHighlightText = 0x1E2128;

// Xlib's default handler prints and ends the process on any protocol error; the ones we can meet
// (a manager that died between our look and our message) only mean "try again later". Xlib's
// handler is process-wide, so this one also quietens errors on other connections.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// A lost server first calls the process-wide I/O error handler, whose default prints and calls
// exit(); the connection's own exit handler comes only after it. So ours returns for the docks'
// connections and leaves any other to the handler it replaced.
utils::Mutex g_docks_mu;
std::vector<Display*> g_docks GUARDED_BY(g_docks_mu);  // lost ones stay, as they are never freed
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};  // set once, by the first Start

int OnIOError(Display* display) {
  {
    utils::MutexLock lock(&g_docks_mu);
    if (std::find(g_docks.begin(), g_docks.end(), display) != g_docks.end()) return 0;
  }
  const XIOErrorHandler previous = g_previous_io_handler.load();
  return previous != nullptr ? previous(display) : 0;
}

void AddDock(Display* display) {
  utils::MutexLock lock(&g_docks_mu);
  g_docks.push_back(display);
}

void RemoveDock(Display* display) {
  utils::MutexLock lock(&g_docks_mu);
  std::erase(g_docks, display);
}

// The dock connection's exit handler: returning instead of exiting leaves the connection dead
// and the process (worker, bus icon, window) alive; the tray's thread says so in the log.
void OnDisplayLost(Display*, void* data) {
  static_cast<std::atomic<bool>*>(data)->store(true);
}

// The core fonts hold Latin-1; UTF-8 text (the "·" between state words) is turned into it, and
// characters beyond it into "?".
std::string ToLatin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 2 && i + 1 < utf8.size()) {
      const unsigned code = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      out += code <= 0xFF ? static_cast<char>(code) : '?';
    } else {
      out += '?';
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

int MaskShift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

int MaskBits(unsigned long mask) {
  mask >>= MaskShift(mask);
  int bits = 0;
  while ((mask & 1) != 0) {
    mask >>= 1;
    ++bits;
  }
  return bits;
}

// One 8-bit channel to and from a TrueColor pixel's field.
unsigned long ToField(std::uint32_t value8, unsigned long mask) {
  const int bits = MaskBits(mask);
  const unsigned long v = bits >= 8 ? value8 << (bits - 8) : value8 >> (8 - bits);
  return (v << MaskShift(mask)) & mask;
}

std::uint32_t FromField(unsigned long pixel, unsigned long mask) {
  const int bits = MaskBits(mask);
  if (bits == 0) return 0;
  const unsigned long v = (pixel & mask) >> MaskShift(mask);
  return static_cast<std::uint32_t>(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1ul << bits) - 1));
}

}  // namespace

class XEmbedTray::Impl {
 public:
  Impl(XEmbedTrayOptions options, std::string display_name, Display* display)
      : options_(std::move(options)), display_name_(std::move(display_name)), dpy_(display) {}

  ~Impl() {
    {
      utils::MutexLock lock(&mutex_);
      quit_ = true;
    }
    Wake();
    if (thread_.joinable()) {
      thread_.join();  // the thread closes the display
    } else if (dpy_ != nullptr) {
      RemoveDock(dpy_);
      XCloseDisplay(dpy_);
    }
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  utils::Status Init();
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
  void Act(DockState::Action action);
  void Dock();
  void Withdraw();
  void WatchManager();
  void SetEmbedded(bool embedded);

  void DrawIcon();
  void ShowTooltip();
  void HideTooltip();
  void DrawTooltip();
  void OpenMenu(int root_x, int root_y, Time time);
  void CloseMenu();
  void DrawMenu();
  void HandleMenuEvent(const XEvent& event);
  std::vector<std::string> TooltipLines() const;
  unsigned long Pixel(unsigned long rgb);
  Window CreatePopup(int x, int y, int w, int h);

  const XEmbedTrayOptions options_;
  const std::string display_name_;
  Display* dpy_;  // the thread's once it runs; a new one after a lost server
  int screen_ = 0;
  Window root_ = None;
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
  std::vector<std::string> tip_lines_;
  Window icon_win_ = None;
  Colormap icon_cmap_ = None;  // ours only with the tray's ARGB visual
  Visual* icon_visual_ = nullptr;
  bool icon_argb_ = false;
  GC icon_gc_ = nullptr;
  int icon_w_ = kDefaultIconSize, icon_h_ = kDefaultIconSize;
  bool pointer_inside_ = false;
  int last_root_x_ = 0, last_root_y_ = 0;
  std::optional<Clock::time_point> tip_at_;
  Window tip_win_ = None;
  XFontStruct* font_ = nullptr;
  GC popup_gc_ = nullptr;
  Window menu_win_ = None;
  MenuGeometry menu_;
  int hover_ = -1;
};

utils::Status XEmbedTray::Impl::Init() {
  ConnectionSetUp();
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return utils::Error{"eventfd failed"};
  return utils::Status::Ok();
}

void XEmbedTray::Impl::ConnectionSetUp() {
  screen_ = DefaultScreen(dpy_);
  root_ = RootWindow(dpy_, screen_);
  XSetIOErrorExitHandler(dpy_, OnDisplayLost, &lost_);
  AddDock(dpy_);
  const std::string selection = xembed::SelectionName(screen_);
  atoms_.selection = XInternAtom(dpy_, selection.c_str(), False);
  atoms_.opcode = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
  atoms_.manager = XInternAtom(dpy_, "MANAGER", False);
  atoms_.xembed_info = XInternAtom(dpy_, "_XEMBED_INFO", False);
  atoms_.tray_visual = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_VISUAL", False);
  // MANAGER announcements arrive on the root window as StructureNotify events.
  XSelectInput(dpy_, root_, StructureNotifyMask);
  WatchManager();

  // The fixed font is built into every X server, so labels never depend on a font package.
  font_ = XLoadQueryFont(dpy_, "-misc-fixed-medium-r-semicondensed--13-*-*-*-*-*-iso8859-1");
  if (font_ == nullptr) font_ = XLoadQueryFont(dpy_, "fixed");
  popup_gc_ = XCreateGC(dpy_, root_, 0, nullptr);
  if (font_ != nullptr) XSetFont(dpy_, popup_gc_, font_->fid);
  XFlush(dpy_);
}

// The server is gone and with it every window, font and GC of ours: only the handles are
// dropped. The dead connection itself is left open, as closing it would only report the loss
// again; one small leak per lost server.
void XEmbedTray::Impl::ForgetConnection() {
  icon_win_ = tip_win_ = menu_win_ = None;
  icon_cmap_ = None;
  icon_gc_ = popup_gc_ = nullptr;
  font_ = nullptr;
  pointer_inside_ = false;
  tip_at_.reset();
  hover_ = -1;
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
    if (tip_at_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*tip_at_ -
                                                                              Clock::now());
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    if (tip_at_ && Clock::now() >= *tip_at_) {
      tip_at_.reset();
      if (pointer_inside_ && menu_win_ == None) ShowTooltip();
    }
  }
  CloseMenu();
  HideTooltip();
  Withdraw();
  if (popup_gc_ != nullptr) XFreeGC(dpy_, popup_gc_);
  if (font_ != nullptr) XFreeFont(dpy_, font_);
  RemoveDock(dpy_);
  XCloseDisplay(dpy_);
}

void XEmbedTray::Impl::ApplyCommands() {
  std::optional<bool> watcher;
  bool icon_changed = false, tooltip_changed = false;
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
      tip_lines_.clear();
      if (!title_.empty()) tip_lines_.push_back(ToLatin1(title_));
      if (!description_.empty()) tip_lines_.push_back(ToLatin1(description_));
      tooltip_dirty_ = false;
      tooltip_changed = true;
    }
  }
  if (watcher) Act(dock_.SetWatcherPresent(*watcher));
  if (icon_changed) DrawIcon();
  if (tooltip_changed && tip_win_ != None) {
    HideTooltip();
    ShowTooltip();
  }
}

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
  if (menu_win_ != None && (event.xany.window == menu_win_ || event.type == KeyPress ||
                            event.type == ButtonPress || event.type == ButtonRelease)) {
    HandleMenuEvent(event);
    return;
  }
  if (event.xany.window == tip_win_) {
    if (event.type == Expose && event.xexpose.count == 0) DrawTooltip();
    return;
  }
  if (icon_win_ == None || event.xany.window != icon_win_) return;
  switch (event.type) {
    case ReparentNotify:
      if (event.xreparent.parent == root_) {
        Act(dock_.IconReparentedToRoot());
      } else {
        SetEmbedded(true);
      }
      break;
    case ConfigureNotify:
      if (event.xconfigure.width != icon_w_ || event.xconfigure.height != icon_h_) {
        icon_w_ = event.xconfigure.width;
        icon_h_ = event.xconfigure.height;
        DrawIcon();
      }
      break;
    case Expose:
      if (event.xexpose.count == 0) DrawIcon();
      break;
    case EnterNotify:
      pointer_inside_ = true;
      last_root_x_ = event.xcrossing.x_root;
      last_root_y_ = event.xcrossing.y_root;
      tip_at_ = Clock::now() + kTooltipDelay;
      break;
    case MotionNotify:
      last_root_x_ = event.xmotion.x_root;
      last_root_y_ = event.xmotion.y_root;
      break;
    case LeaveNotify:
      pointer_inside_ = false;
      tip_at_.reset();
      HideTooltip();
      break;
    case ButtonPress:
      tip_at_.reset();
      HideTooltip();
      break;
    case ButtonRelease: {
      const XButtonEvent& b = event.xbutton;
      const bool inside = b.x >= 0 && b.y >= 0 && b.x < icon_w_ && b.y < icon_h_;
      if (!inside) break;
      if (b.button == Button1 && options_.on_activate) options_.on_activate();
      if (b.button == Button3) OpenMenu(b.x_root, b.y_root, b.time);
      break;
    }
    default:
      break;
  }
}

void XEmbedTray::Impl::SetEmbedded(bool embedded) {
  if (embedded_.exchange(embedded) != embedded && options_.on_docked) options_.on_docked(embedded);
}

void XEmbedTray::Impl::Dock() {
  Withdraw();  // a new manager may want another visual; a fresh window is simplest
  const Window manager = dock_.manager();
  icon_visual_ = DefaultVisual(dpy_, screen_);
  int depth = DefaultDepth(dpy_, screen_);
  icon_argb_ = false;

  // A tray that names a 32-bit visual composites our pixels with their alpha; otherwise the
  // icon is drawn over a copy of the tray's own background.
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, manager, atoms_.tray_visual, 0, 1, False, XA_VISUALID, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    XVisualInfo wanted{};
    wanted.visualid = static_cast<VisualID>(*reinterpret_cast<unsigned long*>(data));
    int found = 0;
    if (XVisualInfo* info = XGetVisualInfo(dpy_, VisualIDMask, &wanted, &found)) {
      if (found > 0 && info->depth == 32) {
        icon_visual_ = info->visual;
        depth = 32;
        icon_argb_ = true;
      }
      XFree(info);
    }
  }
  if (data != nullptr) XFree(data);

  XSetWindowAttributes attrs{};
  unsigned long mask = CWEventMask;
  attrs.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                     EnterWindowMask | LeaveWindowMask | PointerMotionMask;
  if (icon_argb_) {
    icon_cmap_ = XCreateColormap(dpy_, root_, icon_visual_, AllocNone);
    attrs.colormap = icon_cmap_;
    attrs.background_pixel = 0;
    attrs.border_pixel = 0;
    mask |= CWColormap | CWBackPixel | CWBorderPixel;
  } else {
    attrs.background_pixmap = ParentRelative;
    mask |= CWBackPixmap;
  }
  icon_w_ = icon_h_ = kDefaultIconSize;
  icon_win_ = XCreateWindow(dpy_, root_, 0, 0, icon_w_, icon_h_, 0, depth, InputOutput,
                            icon_visual_, mask, &attrs);
  icon_gc_ = XCreateGC(dpy_, icon_win_, 0, nullptr);

  const std::array<long, 2> info = xembed::XEmbedInfo();
  XChangeProperty(dpy_, icon_win_, atoms_.xembed_info, atoms_.xembed_info, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(info.data()), 2);
  XClassHint hint{};
  std::string name = options_.wm_class;
  hint.res_name = name.data();
  hint.res_class = name.data();
  XSetClassHint(dpy_, icon_win_, &hint);
  XStoreName(dpy_, icon_win_, options_.wm_class.c_str());
  XSizeHints size{};
  size.flags = PMinSize | PBaseSize;
  size.min_width = size.min_height = size.base_width = size.base_height = kDefaultIconSize;
  XSetWMNormalHints(dpy_, icon_win_, &size);

  XEvent request{};
  request.xclient = xembed::DockRequest(dpy_, atoms_, manager, icon_win_, CurrentTime);
  XSendEvent(dpy_, manager, False, NoEventMask, &request);
  XFlush(dpy_);
}

void XEmbedTray::Impl::Withdraw() {
  CloseMenu();
  HideTooltip();
  pointer_inside_ = false;
  tip_at_.reset();
  if (icon_win_ != None) {
    XFreeGC(dpy_, icon_gc_);
    icon_gc_ = nullptr;
    // The tray sees the window go and drops its slot.
    XDestroyWindow(dpy_, icon_win_);
    icon_win_ = None;
  }
  if (icon_cmap_ != None) {
    XFreeColormap(dpy_, icon_cmap_);
    icon_cmap_ = None;
  }
  XFlush(dpy_);
  SetEmbedded(false);
}

void XEmbedTray::Impl::DrawIcon() {
  if (icon_win_ == None || icon_w_ <= 0 || icon_h_ <= 0) return;
  const int size = std::min(icon_w_, icon_h_);
  const std::vector<std::uint32_t> pixels = xembed::ScaleIcon(images_, size);
  const int ox = (icon_w_ - size) / 2, oy = (icon_h_ - size) / 2;
  XImage* image = nullptr;
  if (icon_argb_) {
    char* buffer = static_cast<char*>(std::calloc(static_cast<std::size_t>(icon_w_) * icon_h_, 4));
    if (buffer == nullptr) return;
    image = XCreateImage(dpy_, icon_visual_, 32, ZPixmap, 0, buffer, icon_w_, icon_h_, 32, 0);
    if (image == nullptr) {
      std::free(buffer);
      return;
    }
  } else {
    XClearWindow(dpy_, icon_win_);  // the tray's background, through ParentRelative
    image = XGetImage(dpy_, icon_win_, 0, 0, icon_w_, icon_h_, AllPlanes, ZPixmap);
    if (image == nullptr) return;  // not viewable yet; an Expose follows
  }
  const unsigned long rm = icon_visual_->red_mask, gm = icon_visual_->green_mask,
                      bm = icon_visual_->blue_mask;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const std::uint32_t src = pixels[static_cast<std::size_t>(y) * size + x];
      unsigned long out;
      if (icon_argb_) {
        out = ToField(src >> 16 & 0xFF, rm) | ToField(src >> 8 & 0xFF, gm) |
              ToField(src & 0xFF, bm) | static_cast<unsigned long>(src >> 24) << 24;
      } else {
        const unsigned long bg = XGetPixel(image, ox + x, oy + y);
        const std::uint32_t rgb =
            FromField(bg, rm) << 16 | FromField(bg, gm) << 8 | FromField(bg, bm);
        const std::uint32_t blended = xembed::BlendOver(src, rgb);
        out = ToField(blended >> 16 & 0xFF, rm) | ToField(blended >> 8 & 0xFF, gm) |
              ToField(blended & 0xFF, bm);
      }
      XPutPixel(image, ox + x, oy + y, out);
    }
  }
  XPutImage(dpy_, icon_win_, icon_gc_, image, 0, 0, 0, 0, icon_w_, icon_h_);
  XDestroyImage(image);
  XFlush(dpy_);
}

unsigned long XEmbedTray::Impl::Pixel(unsigned long rgb) {
  Visual* visual = DefaultVisual(dpy_, screen_);
  if (visual->c_class == TrueColor) {
    return ToField(rgb >> 16 & 0xFF, visual->red_mask) |
           ToField(rgb >> 8 & 0xFF, visual->green_mask) | ToField(rgb & 0xFF, visual->blue_mask);
  }
  XColor color{};
  color.red = static_cast<unsigned short>((rgb >> 16 & 0xFF) * 257);
  color.green = static_cast<unsigned short>((rgb >> 8 & 0xFF) * 257);
  color.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
  if (XAllocColor(dpy_, DefaultColormap(dpy_, screen_), &color) != 0) return color.pixel;
  return (rgb & 0xFF) > 0x80 ? WhitePixel(dpy_, screen_) : BlackPixel(dpy_, screen_);
}

Window XEmbedTray::Impl::CreatePopup(int x, int y, int w, int h) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.save_under = True;
  attrs.background_pixel = Pixel(kBg);
  attrs.border_pixel = Pixel(kBorder);
  attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     KeyPressMask | LeaveWindowMask;
  const Window w_id = XCreateWindow(
      dpy_, root_, x, y, static_cast<unsigned>(std::max(1, w)),
      static_cast<unsigned>(std::max(1, h)), 1, CopyFromParent, InputOutput, CopyFromParent,
      CWOverrideRedirect | CWSaveUnder | CWBackPixel | CWBorderPixel | CWEventMask, &attrs);
  XClassHint hint{};
  std::string name = options_.wm_class;
  hint.res_name = name.data();
  hint.res_class = name.data();
  XSetClassHint(dpy_, w_id, &hint);
  return w_id;
}

void XEmbedTray::Impl::ShowTooltip() {
  if (tip_win_ != None || tip_lines_.empty() || font_ == nullptr) return;
  int w = 0;
  for (const std::string& line : tip_lines_) {
    w = std::max(w, XTextWidth(font_, line.data(), static_cast<int>(line.size())));
  }
  const int line_h = font_->ascent + font_->descent + 2;
  w += 2 * kTooltipPad;
  const int h = line_h * static_cast<int>(tip_lines_.size()) + 2 * kTooltipPad;
  // Below the pointer, or above it where the tray sits at the screen's bottom.
  const Point at = PlacePopup(last_root_x_ + 8, last_root_y_ + 20, w, h,
                              DisplayWidth(dpy_, screen_), DisplayHeight(dpy_, screen_) - 2);
  tip_win_ = CreatePopup(at.x, at.y, w, h);
  XMapRaised(dpy_, tip_win_);
  XFlush(dpy_);
}

void XEmbedTray::Impl::HideTooltip() {
  if (tip_win_ == None) return;
  XDestroyWindow(dpy_, tip_win_);
  tip_win_ = None;
  XFlush(dpy_);
}

void XEmbedTray::Impl::DrawTooltip() {
  if (tip_win_ == None || font_ == nullptr) return;
  const int line_h = font_->ascent + font_->descent + 2;
  int y = kTooltipPad + font_->ascent;
  for (std::size_t i = 0; i < tip_lines_.size(); ++i) {
    XSetForeground(dpy_, popup_gc_, Pixel(i == 0 ? kText : kMuted));
    XDrawString(dpy_, tip_win_, popup_gc_, kTooltipPad, y, tip_lines_[i].data(),
                static_cast<int>(tip_lines_[i].size()));
    y += line_h;
  }
  XFlush(dpy_);
}

void XEmbedTray::Impl::OpenMenu(int root_x, int root_y, Time time) {
  CloseMenu();
  HideTooltip();
  tip_at_.reset();
  if (!options_.menu || font_ == nullptr) return;
  std::vector<TrayMenuEntry> shown = options_.menu();
  FontMetrics metrics{font_->ascent, font_->descent, [this](std::string_view text) {
                        return XTextWidth(font_, text.data(), static_cast<int>(text.size()));
                      }};
  for (TrayMenuEntry& e : shown) e.label = ToLatin1(e.label);
  menu_ = LayoutMenu(shown, metrics);
  if (menu_.rows.empty()) return;
  hover_ = -1;
  const Point at = PlacePopup(root_x, root_y, menu_.width + 2, menu_.height + 2,
                              DisplayWidth(dpy_, screen_), DisplayHeight(dpy_, screen_));
  menu_win_ = CreatePopup(at.x, at.y, menu_.width, menu_.height);
  XMapRaised(dpy_, menu_win_);
  // The grabs route every click and key to the menu, so a click anywhere else or Escape can
  // close it; without them (another client holds a grab) it still works by pointer.
  XGrabPointer(dpy_, menu_win_, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
               GrabModeAsync, GrabModeAsync, None, None, time);
  XGrabKeyboard(dpy_, menu_win_, True, GrabModeAsync, GrabModeAsync, time);
  XFlush(dpy_);
}

void XEmbedTray::Impl::CloseMenu() {
  if (menu_win_ == None) return;
  XUngrabPointer(dpy_, CurrentTime);
  XUngrabKeyboard(dpy_, CurrentTime);
  XDestroyWindow(dpy_, menu_win_);
  menu_win_ = None;
  hover_ = -1;
  XFlush(dpy_);
}

void XEmbedTray::Impl::DrawMenu() {
  if (menu_win_ == None) return;
  XSetForeground(dpy_, popup_gc_, Pixel(kBg));
  XFillRectangle(dpy_, menu_win_, popup_gc_, 0, 0, menu_.width, menu_.height);
  for (std::size_t i = 0; i < menu_.rows.size(); ++i) {
    const MenuRow& row = menu_.rows[i];
    if (row.separator) {
      XSetForeground(dpy_, popup_gc_, Pixel(kBorder));
      XDrawLine(dpy_, menu_win_, popup_gc_, 4, row.y + row.height / 2, menu_.width - 5,
                row.y + row.height / 2);
      continue;
    }
    const bool hovered = static_cast<int>(i) == hover_;
    if (hovered) {
      XSetForeground(dpy_, popup_gc_, Pixel(kHighlight));
      XFillRectangle(dpy_, menu_win_, popup_gc_, 1, row.y, menu_.width - 2, row.height);
    }
    const unsigned long fg = hovered ? kHighlightText : row.clickable ? kText : kMuted;
    XSetForeground(dpy_, popup_gc_, Pixel(fg));
    const int box = 9;
    const int bx = menu_.text_x - box - 6, by = row.y + (row.height - box) / 2;
    if (row.toggle == TrayMenuEntry::Toggle::kCheckmark) {
      XDrawRectangle(dpy_, menu_win_, popup_gc_, bx, by, box, box);
      if (row.checked) {
        XPoint tick[3] = {{static_cast<short>(bx + 2), static_cast<short>(by + 4)},
                          {static_cast<short>(bx + 4), static_cast<short>(by + 7)},
                          {static_cast<short>(bx + 8), static_cast<short>(by + 1)}};
        XDrawLines(dpy_, menu_win_, popup_gc_, tick, 3, CoordModeOrigin);
      }
    } else if (row.toggle == TrayMenuEntry::Toggle::kRadio) {
      XDrawArc(dpy_, menu_win_, popup_gc_, bx, by, box, box, 0, 360 * 64);
      if (row.checked) XFillArc(dpy_, menu_win_, popup_gc_, bx + 2, by + 2, box - 4, box - 4, 0,
                                360 * 64);
    }
    const int baseline = row.y + (row.height - font_->ascent - font_->descent) / 2 + font_->ascent;
    XDrawString(dpy_, menu_win_, popup_gc_, menu_.text_x, baseline, row.text.data(),
                static_cast<int>(row.text.size()));
  }
  XFlush(dpy_);
}

void XEmbedTray::Impl::HandleMenuEvent(const XEvent& event) {
  // Pointer events under the grab are reported on the menu window whatever the pointer is over
  // (or on one of our windows, with their coordinates): map them into the menu's own.
  auto menu_coords = [&](int root_x, int root_y, int& x, int& y) {
    Window child;
    XTranslateCoordinates(dpy_, root_, menu_win_, root_x, root_y, &x, &y, &child);
  };
  switch (event.type) {
    case Expose:
      if (event.xexpose.count == 0) DrawMenu();
      break;
    case MotionNotify: {
      int x, y;
      menu_coords(event.xmotion.x_root, event.xmotion.y_root, x, y);
      const int row = RowAt(menu_, x, y);
      if (row != hover_) {
        hover_ = row;
        DrawMenu();
      }
      break;
    }
    case ButtonPress: {
      int x, y;
      menu_coords(event.xbutton.x_root, event.xbutton.y_root, x, y);
      if (x < 0 || y < 0 || x >= menu_.width || y >= menu_.height) CloseMenu();
      break;
    }
    case ButtonRelease: {
      int x, y;
      menu_coords(event.xbutton.x_root, event.xbutton.y_root, x, y);
      const int row = RowAt(menu_, x, y);
      if (row < 0) break;
      const std::int32_t id = menu_.rows[row].id;
      CloseMenu();
      if (options_.on_menu_click) options_.on_menu_click(id);
      break;
    }
    case KeyPress: {
      XKeyEvent key = event.xkey;
      const KeySym sym = XLookupKeysym(&key, 0);
      if (sym == XK_Escape) {
        CloseMenu();
      } else if (sym == XK_Down || sym == XK_Up) {
        hover_ = NextRow(menu_, hover_, sym == XK_Down ? 1 : -1);
        DrawMenu();
      } else if ((sym == XK_Return || sym == XK_KP_Enter || sym == XK_space) && hover_ >= 0) {
        const std::int32_t id = menu_.rows[hover_].id;
        CloseMenu();
        if (options_.on_menu_click) options_.on_menu_click(id);
      }
      break;
    }
    default:
      break;
  }
}

XEmbedTray::XEmbedTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XEmbedTray::~XEmbedTray() = default;

utils::Result<std::unique_ptr<XEmbedTray>> XEmbedTray::Start(XEmbedTrayOptions options) {
  const char* name = options.display.empty() ? nullptr : options.display.c_str();
  if (name == nullptr && std::getenv("DISPLAY") == nullptr) {
    return utils::Error{"no X display (DISPLAY is not set)"};
  }
  static std::once_flag handler_once;
  std::call_once(handler_once, [] {
    XSetErrorHandler(IgnoreXError);
    g_previous_io_handler.store(XSetIOErrorHandler(OnIOError));
  });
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
