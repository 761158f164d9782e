#include "display/window_link/window_host.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "display/actions/actions.h"
#include "display/actions/activation_token.h"
#include "display/actions/desktop_entry.h"
#include "display/actions/show_on_start.h"
#include "display/window_link/window_wire.h"
#include "utils/base/environment.h"
#include "utils/base/mutex.h"
#include "utils/base/task_group.h"
#include "utils/base/thread_start.h"
#include "utils/base/unique_fd.h"
#include "utils/runtime/app_events.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"
#include "utils/runtime/web_ui_port.h"
#include "utils/supervision/config_watch.h"
#include "utils/supervision/module_state.h"
#include "utils/supervision/spawn.h"
#include "utils/supervision/supervisor.h"
#include "utils/supervision/worker_process.h"

namespace display {

namespace {

constexpr const char* kWindowProgram = "keldo-tray-window";

// Raised by the log's listener while a window is open; the host thread clears it when it has
// taken the new lines, so a burst of lines costs one wake-up.
std::atomic<bool> window_listening{false};
std::atomic<bool> log_wake_pending{false};
std::atomic<int> wake_fd{-1};
// The window program opened at start (HoldWindowProgram); -1: run it by its path.
std::atomic<int> held_program_fd{-1};
// out_'s unsent bytes, mirrored for WindowHostQueuedBytesForTesting.
std::atomic<std::size_t> queued_bytes{0};

void Wake() {
  const int fd = wake_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void OnLogAppended() {
  if (!window_listening.load(std::memory_order_acquire)) return;
  if (!log_wake_pending.exchange(true, std::memory_order_acq_rel)) Wake();
}

std::string EndReason(const utils::WorkerEnd& end) {
  if (end.how == utils::WorkerEnd::How::kWaitFailed) {
    return "Window closed: " + end.error.message;
  }
  if (end.how == utils::WorkerEnd::How::kExited) {
    switch (end.status) {
      case kWindowExitClosed:
      case kWindowExitOpenFailed:  // the window has logged why
        return {};
      case kWindowExitDisplayLost:
        return "Window closed: lost the connection to the display";
      // Status 2 is also how a window program from before wire versions refuses this hello.
      case kWindowExitWireMismatch:
      case kWindowExitNotStarted:
        return WireMismatchMessage();
      default:
        return "Window closed: its process ended with status " + std::to_string(end.status);
    }
  }
  return "Window closed: its process was ended by signal " + std::to_string(end.status) + " (" +
         ::strsignal(end.status) + ")";
}

// Removes every entry named `name`, then adds `name`=`value` unless `value` is null.
void PutEnv(utils::Environment& env, std::string_view name, const std::string* value) {
  std::erase_if(env, [name](const std::string& entry) { return utils::EnvName(entry) == name; });
  if (value != nullptr) env.push_back(std::string(name) + "=" + *value);
}

class Host {
 public:
  static Host& Get() {
    // Never destroyed: the host thread lives until the process ends.
    static Host* host = new Host();
    return *host;
  }

  void Open(std::optional<WindowTab> tab) {
    {
      utils::MutexLock lock(&mu_);
      open_request_ = OpenRequest{tab};
      opened_.fetch_add(1);
      open_.store(true);
    }
    if (!EnsureStarted()) {
      // Logged; the node runs on and the next request tries again.
      utils::MutexLock lock(&mu_);
      open_request_.reset();
      open_.store(false);
      return;
    }
    Wake();
  }

  void Close() {
    if (!started_.load()) return;  // no host thread: no window either
    {
      utils::MutexLock lock(&mu_);
      close_request_ = true;
    }
    Wake();
  }

  void StateChanged() {
    if (!started_.load()) return;  // no window yet: it gets the state when it opens
    {
      utils::MutexLock lock(&mu_);
      state_dirty_ = true;
    }
    Wake();
  }

  void SetTrayIconShown(bool shown) {
    if (tray_icon_shown_.exchange(shown) != shown) StateChanged();
  }

  bool IsOpen() const { return open_.load(); }
  std::uint64_t Opened() const { return opened_.load(); }

 private:
  Host() = default;

  // Starts the host thread unless it runs; false (logged) when it cannot be started.
  bool EnsureStarted() {
    if (started_.load()) return true;
    utils::MutexLock lock(&start_mu_);
    if (started_.load()) return true;
    if (wake_fd.load() < 0) {
      const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) {
        utils::Log(std::string("Error opening window: eventfd: ") + utils::ErrnoText(errno));
        return false;
      }
      wake_fd.store(fd, std::memory_order_release);
      utils::SetWindowLogListener(&OnLogAppended);
    }
    utils::Result<std::thread> thread = utils::StartThread("window host", [this] { Run(); });
    if (!thread) {
      utils::Log("Error opening window: " + thread.error().message);
      return false;
    }
    // Never joined: the Host and its thread live as long as the process, and the window (started
    // with die_with_thread) dies with them.
    thread_ = std::move(*thread);
    (void)utils::AddModuleStateListener([this] { StateChanged(); });
    started_.store(true);
    return true;
  }

  void Run();
  void QueueControl();
  void CheckAnswered();
  void TakeRequests();
  void Spawn(WindowTab tab);
  void Reap();
  void ReadFromWindow();
  void Dispatch(const FrameReader::Frame& frame);
  void QueueLog();
  void WriteToWindow();
  WindowState CurrentState() const {
    return WindowState{utils::ReadModuleState(), utils::ConfigFileReady.load(),
                       tray_icon_shown_.load()};
  }

  // Requests from other threads.
  utils::Mutex mu_;
  struct OpenRequest {
    std::optional<WindowTab> tab;  // none: the last window's
  };
  std::optional<OpenRequest> open_request_ GUARDED_BY(mu_);
  bool close_request_ GUARDED_BY(mu_) = false;
  bool state_dirty_ GUARDED_BY(mu_) = false;

  utils::Mutex start_mu_;
  std::thread thread_ GUARDED_BY(start_mu_);
  std::atomic<bool> started_{false};
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<bool> tray_icon_shown_{true};

  // The host thread's own.
  utils::TaskGroup tasks_;  // restarts asked for by the window
  WindowTab last_tab_ = WindowTab::kConfiguration;
  std::shared_ptr<utils::WorkerProcess> child_;  // the window's process while it runs
  utils::UniqueFd socket_;
  FrameReader reader_;
  bool reading_ = false;        // the window's end of the socket is still open
  bool closing_ = false;        // the window said it is closing
  bool close_sent_ = false;
  std::optional<WindowTab> reopen_;  // open a new window on this tab once this one is gone
  // Requests not yet queued: only the newest of each waits, so a window that does not read
  // costs at most one of each, however many are asked for.
  std::optional<ShowRequest> pending_show_;
  bool pending_state_ = false;
  bool pending_close_ = false;
  // The last show or close request queued, until the window has read it: where it ends in what
  // we sent, by when it must be read, and the tab to open again if the window is replaced.
  struct Awaited {
    std::uint64_t end = 0;
    std::chrono::steady_clock::time_point due;
    std::optional<WindowTab> reopen_tab;
  };
  std::optional<Awaited> awaited_;
  bool ended_as_hung_ = false;  // we ended it for not answering: already logged
  std::uint64_t written_ = 0;   // bytes the socket took since the window started
  std::string out_;             // frames not yet written
  std::size_t out_sent_ = 0;
  std::uint64_t next_line_ = 0;  // the next log line to send
  bool log_reset_ = true;        // the next log frame starts the window's log afresh
  WindowState sent_state_;
  bool wire_mismatch_ = false;  // the window's hello named another version; it was said
};

void Host::Run() {
  for (;;) {
    pollfd fds[3] = {{wake_fd.load(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    if (child_) {
      fds[1].fd = socket_.get();
      fds[1].events = static_cast<short>((reading_ ? POLLIN : 0) |
                                         (out_sent_ < out_.size() ? POLLOUT : 0));
      if (fds[1].events == 0) fds[1].fd = -1;
      fds[2].fd = child_->pidfd();
      fds[2].events = POLLIN;
    }
    // Asleep without a timeout unless a request waits to be read.
    int timeout_ms = -1;
    if (awaited_ && !ended_as_hung_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          awaited_->due - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (::poll(fds, 3, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      utils::Log(std::string("Window host: poll: ") + utils::ErrnoText(errno));
      return;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      while (::read(fds[0].fd, &count, sizeof count) > 0) {
      }
      log_wake_pending.store(false, std::memory_order_release);
      TakeRequests();
    }
    if (child_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadFromWindow();
    if (child_) {
      QueueControl();
      QueueLog();
      if (out_sent_ < out_.size()) WriteToWindow();
      CheckAnswered();
    }
    queued_bytes.store(out_.size() - out_sent_, std::memory_order_relaxed);
    if (child_ && (fds[2].revents & POLLIN)) Reap();
  }
}

void Host::TakeRequests() {
  std::optional<OpenRequest> open;
  bool close;
  bool state_dirty;
  {
    utils::MutexLock lock(&mu_);
    open = open_request_;
    open_request_.reset();
    close = close_request_;
    close_request_ = false;
    state_dirty = state_dirty_;
    state_dirty_ = false;
  }
  if (open) {
    const WindowTab tab = open->tab.value_or(last_tab_);
    last_tab_ = tab;
    if (!child_) {
      Spawn(tab);
    } else if (closing_ || ended_as_hung_) {
      reopen_ = tab;
    } else {
      pending_show_ = ShowRequest{tab, TakeActivationToken().value_or("")};
    }
  }
  if (close && child_ && !close_sent_) {
    pending_close_ = true;
    pending_show_.reset();
    close_sent_ = true;
    reopen_.reset();
  }
  if (state_dirty && child_) pending_state_ = true;
}

// Queues the waiting requests once the socket has taken everything before them, ahead of the
// next log batch: they never wait behind more than one batch, and never pile up.
void Host::QueueControl() {
  if (out_sent_ < out_.size()) return;
  if (!pending_close_ && !pending_show_ && !pending_state_) return;
  out_.clear();
  out_sent_ = 0;
  const auto due = std::chrono::steady_clock::now() + kWindowAnswerTimeout;
  if (pending_close_) {
    out_ += EncodeEmpty(WireType::kClose);
    awaited_ = Awaited{written_ + out_.size(), due, std::nullopt};
    pending_close_ = false;
  }
  if (pending_show_) {
    out_ += EncodeShow(*pending_show_);
    awaited_ = Awaited{written_ + out_.size(), due, pending_show_->tab};
    pending_show_.reset();
  }
  if (pending_state_) {
    const WindowState state = CurrentState();
    if (!(state == sent_state_)) {
      out_ += EncodeState(state);
      sent_state_ = state;
    }
    pending_state_ = false;
  }
}

// A window that has not read a show or close request in time is hung (stopped, deadlocked): it
// is ended, and for a show a new window opens in its place.
void Host::CheckAnswered() {
  if (!awaited_ || ended_as_hung_) return;
  // What the window has read: what the socket took less what still waits in it. The kernel
  // counts the waiting part with its overhead, so this errs towards "not read yet".
  int unread = 0;
  if (::ioctl(socket_.get(), SIOCOUTQ, &unread) != 0 || unread < 0) unread = 0;
  const std::uint64_t taken = written_ - std::min<std::uint64_t>(written_, unread);
  if (taken >= awaited_->end) {
    awaited_.reset();
    return;
  }
  if (std::chrono::steady_clock::now() < awaited_->due) return;
  const std::optional<WindowTab> tab = awaited_->reopen_tab;
  awaited_.reset();
  utils::Log(std::string("Window not answering for ") +
             std::to_string(kWindowAnswerTimeout.count()) + " s: ending it" +
             (tab ? " and opening a new one" : ""));
  if (tab) reopen_ = *tab;
  ended_as_hung_ = true;
  (void)child_->Signal(SIGKILL);  // its end is reaped as any other
}

void Host::Spawn(WindowTab tab) {
  const utils::RuntimeSettings& settings = utils::Settings();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    utils::Log(std::string("Error opening window: socketpair: ") + utils::ErrnoText(errno));
    open_.store(false);
    return;
  }
  utils::UniqueFd ours(pair[0]);
  utils::UniqueFd theirs(pair[1]);

  utils::WorkerCommand command;
  command.program = settings.ExeDir + "/" + kWindowProgram;
  command.program_fd = held_program_fd.load();
  command.args = {command.program};
  // The process's environment, less a token that was for our own start, plus the panel's token
  // for this window: only the window's process ever holds one.
  command.env = utils::ProcessEnvironment();
  const std::optional<std::string> token = TakeActivationToken();
  PutEnv(command.env, "XDG_ACTIVATION_TOKEN", token ? &*token : nullptr);
  const std::string fd = std::to_string(utils::kPassedFd);
  PutEnv(command.env, kWindowFdVariable, &fd);
  // The window keeps the tray program's class on X11, which the desktop entry's StartupWMClass
  // names, and on Wayland takes the entry's id as its app id, so the shell shows the entry's icon
  // and groups the window with it. Values the user set are kept.
  if (!utils::LookupEnv(command.env, "SDL_VIDEO_X11_WMCLASS")) {
    PutEnv(command.env, "SDL_VIDEO_X11_WMCLASS", &settings.LaunchBinaryName);
  }
  if (!utils::LookupEnv(command.env, "SDL_VIDEO_WAYLAND_WMCLASS")) {
    const std::string app_id = DesktopEntryId(settings.ModuleName);
    PutEnv(command.env, "SDL_VIDEO_WAYLAND_WMCLASS", &app_id);
  }
  command.pass_fd = theirs.get();
  // The worker's child holder: a pidfd, so the window is never told apart from a reused pid,
  // and SIGKILL when this thread (alive as long as the process) ends. Standard output stays
  // ours, though the window logs through the socket.
  utils::Result<std::shared_ptr<utils::WorkerProcess>> child =
      utils::WorkerProcess::Start(command, -1);
  if (!child) {
    utils::Log("Error opening window: " + child.error().message);
    open_.store(false);
    return;
  }
  child_ = std::move(*child);
  (void)::fcntl(ours.get(), F_SETFL, O_NONBLOCK);
  socket_ = std::move(ours);
  reader_ = FrameReader();
  reading_ = true;
  closing_ = false;
  close_sent_ = false;
  reopen_.reset();
  pending_show_.reset();
  pending_state_ = false;
  pending_close_ = false;
  awaited_.reset();
  ended_as_hung_ = false;
  written_ = 0;
  out_.clear();
  out_sent_ = 0;
  next_line_ = 0;
  log_reset_ = true;
  wire_mismatch_ = false;

  WindowHello hello;
  hello.settings = settings;
  hello.web_ui_port = utils::WebUIPort.load();
  hello.node_log_port = utils::NodeLogPort.load();
  hello.tab = tab;
  out_ += EncodeHello(hello);
  sent_state_ = CurrentState();
  out_ += EncodeState(sent_state_);
  window_listening.store(true, std::memory_order_release);
}

void Host::Reap() {
  const utils::WorkerEnd end = child_->Wait();  // the pidfd is readable: returns at once
  // What the window said last still counts: an Exit or a log line sent just before it ended.
  if (reading_) ReadFromWindow();
  window_listening.store(false, std::memory_order_release);
  child_.reset();
  socket_ = utils::UniqueFd();
  // A closed window costs the tray what a never-opened one does: its buffers go, and so do the
  // free pages they leave in this thread's heap.
  std::string().swap(out_);
  out_sent_ = 0;
  queued_bytes.store(0, std::memory_order_relaxed);
  reader_ = FrameReader();
  awaited_.reset();
  malloc_trim(0);
  // A window ended for not answering was logged when it was ended; a wire mismatch when seen.
  if (const std::string reason = EndReason(end);
      !reason.empty() && !ended_as_hung_ && !wire_mismatch_) {
    utils::Log(reason);
  }
  std::optional<WindowTab> reopen = reopen_;
  reopen_.reset();
  if (reopen) {
    Spawn(*reopen);
  } else {
    open_.store(false);
  }
}

void Host::ReadFromWindow() {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(socket_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      reading_ = false;
      return;
    }
    if (n == 0) {
      reading_ = false;
      return;
    }
    reader_.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    for (;;) {
      utils::Result<std::optional<FrameReader::Frame>> frame = reader_.Next();
      if (!frame) {
        // A window that talks nonsense is ended; the log says so when it is reaped.
        utils::Log("Window: " + frame.error().message + "; closing it");
        (void)child_->Signal(SIGKILL);
        reading_ = false;
        return;
      }
      if (!*frame) break;
      Dispatch(**frame);
    }
  }
}

void Host::Dispatch(const FrameReader::Frame& frame) {
  switch (frame.type) {
    case WireType::kLog: {
      // The window's own lines, logged as the tray's (they come back to it as log lines).
      std::string_view text = frame.body;
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      if (!text.empty()) utils::Log(text);
      break;
    }
    case WireType::kExit:
      ExitNode();
      break;
    case WireType::kRestart: {
      const utils::Status started = tasks_.Start("restart", [] {
        utils::UpdateWebUIPort();
        utils::RestartProcess();
      });
      // The node runs on as it is; the user may ask again.
      if (!started) utils::Log("Error restarting the module: " + started.error().message);
      break;
    }
    case WireType::kNotify:
      if (utils::Result<utils::AppEvent> event = DecodeNotify(frame.body)) {
        utils::PublishAppEvent(*event);
      }
      break;
    case WireType::kWindowHello:
      if (HelloVersion(frame.body) != kWireVersion && !wire_mismatch_) {
        wire_mismatch_ = true;
        utils::Log(WireMismatchMessage());
        if (child_) (void)child_->Signal(SIGKILL);
      }
      break;
    case WireType::kTab:
      if (utils::Result<WindowTab> tab = DecodeTab(frame.body)) last_tab_ = *tab;
      break;
    case WireType::kClosing:
      closing_ = true;
      break;
    case WireType::kReopen:
      if (utils::Result<WindowTab> tab = DecodeTab(frame.body)) {
        last_tab_ = *tab;
        reopen_ = *tab;
      }
      break;
    default:
      break;  // a newer window's message this tray does not know
  }
}

// Adds the next batch of log lines once what is queued has mostly gone: memory held here stays
// about one batch, however large the log and however slow the window.
void Host::QueueLog() {
  if (close_sent_ || out_.size() - out_sent_ >= kLogBatchBytes) return;
  if (!log_reset_ && utils::WindowLogGeneration() == next_line_) return;
  const utils::LogSnapshot snapshot = utils::WindowLogSnapshot();
  const utils::LogSnapshot::Batch batch =
      snapshot.After(log_reset_ ? snapshot.first_line() : next_line_, kLogBatchBytes);
  // A gap: lines left the log before they went, so the window starts again from the oldest.
  const bool reset = log_reset_ || batch.gap;
  if (batch.count == 0 && !reset) return;
  std::string text;
  text.reserve(batch.to - batch.from);
  for (std::string_view piece : snapshot.Pieces(batch.from, batch.to)) text += piece;
  if (out_sent_ > 0) {
    out_.erase(0, out_sent_);
    out_sent_ = 0;
  }
  out_ += EncodeLogLines(LogLines{reset, batch.first, text});
  next_line_ = batch.next();
  log_reset_ = false;
}

void Host::WriteToWindow() {
  while (out_sent_ < out_.size()) {
    const ssize_t n = ::send(socket_.get(), out_.data() + out_sent_, out_.size() - out_sent_,
                             MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        // The window's end is gone; its process end follows and is reaped.
        out_.clear();
        out_sent_ = 0;
      }
      return;
    }
    out_sent_ += static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
    if (out_sent_ == out_.size()) {
      out_.clear();
      out_sent_ = 0;
      QueueControl();  // waiting requests go before the next batch
      QueueLog();      // the next batch, if the log has more
    }
  }
}

}  // namespace

void HoldWindowProgram() {
  const std::string path = utils::Settings().ExeDir + "/" + kWindowProgram;
  // O_PATH: enough to run it, and no read right needed.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;  // reported when a window is asked for and the path fails too
  const int old = held_program_fd.exchange(fd);
  if (old >= 0) ::close(old);
}

void OpenWindow(std::optional<WindowTab> tab) { Host::Get().Open(tab); }

void OpenStartWindow() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!isHiddenOnStart()) OpenWindow(kLastTab);
  });
}

void CloseOpenWindow() {
  if (Host::Get().IsOpen()) Host::Get().Close();
}

bool WindowIsOpen() { return Host::Get().IsOpen(); }

std::uint64_t WindowsStarted() { return Host::Get().Opened(); }

void TellWindowTrayIconShown(bool shown) { Host::Get().SetTrayIconShown(shown); }

std::size_t WindowHostQueuedBytesForTesting() {
  return queued_bytes.load(std::memory_order_relaxed);
}

}  // namespace display
