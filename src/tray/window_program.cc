#include "tray/window_program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <charconv>
#include <optional>
#include <string_view>
#include <thread>

#include "display/actions/actions.h"
#include "display/window/window.h"
#include "display/window/window_control.h"
#include "display/window/window_tasks.h"
#include "utils/base/task_group.h"
#include "utils/base/thread_start.h"
#include "utils/runtime/app_events.h"
#include "utils/runtime/log.h"
#include "utils/runtime/settings.h"

namespace tray {

using display::DecodeHello;
using display::DecodeLogLines;
using display::DecodeShow;
using display::DecodeState;
using display::EncodeEmpty;
using display::EncodeNotify;
using display::EncodeTab;
using display::EncodeText;
using display::FrameLog;
using display::FrameReader;
using display::LogLines;
using display::ShowRequest;
using display::WindowFrameInputs;
using display::WindowHello;
using display::WindowState;
using display::WireType;

bool LogMirror::Apply(const LogLines& batch) {
  utils::MutexLock lock(&mu_);
  if (!batch.reset && batch.first != next_) return false;
  if (batch.reset) lines_.clear();
  next_ = batch.first;
  std::string_view text = batch.text;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines_.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
    ++next_;
  }
  // The tray's log holds this many lines at most; so does its copy.
  while (lines_.size() > utils::kWindowLogLimit - 1) lines_.pop_front();
  ++version_;
  return true;
}

void LogMirror::Take(FrameLog& log) {
  utils::MutexLock lock(&mu_);
  if (log.generation == version_ && log.text) return;
  std::size_t size = 0;
  for (const std::string& line : lines_) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines_) {
    text += line;
    text += '\n';
  }
  log.generation = version_;
  log.text = std::make_shared<const std::string>(std::move(text));
}

namespace {

int link_fd = -1;  // set before any other thread starts
utils::Mutex send_mu;

// One whole frame to the tray. A failure means the tray is gone, which the reader sees as the
// end of its stream and ends the process.
void Send(std::string_view frame) {
  utils::MutexLock lock(&send_mu);
  while (!frame.empty()) {
    const ssize_t n = ::send(link_fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    frame.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ForwardLog(std::string_view text) { Send(EncodeText(WireType::kLog, text)); }

// What the tray told the window beyond the log, read by the frame loop.
class World {
 public:
  void SetState(const WindowState& state) {
    utils::MutexLock lock(&mu_);
    state_ = state;
  }

  // A show request; sent back for a new window when this one is already closing.
  void Show(ShowRequest show) {
    utils::MutexLock lock(&mu_);
    if (closing_) {
      Send(EncodeTab(WireType::kReopen, show.tab));
      return;
    }
    show_ = std::move(show);
  }

  void RequestClose() {
    utils::MutexLock lock(&mu_);
    close_ = true;
  }

  // On the window's thread, once per frame.
  void Fill(WindowFrameInputs& inputs) {
    std::optional<ShowRequest> show;
    bool close;
    bool ready;
    {
      utils::MutexLock lock(&mu_);
      inputs.module = state_.module;
      inputs.tray_icon_shown = state_.tray_icon_shown;
      ready = state_.config_ready;
      show = std::move(show_);
      show_.reset();
      close = close_;
    }
    if (ready && !inputs.config_ready) {
      // The watch has ended: the file is looked for once now, then after each save.
      inputs.config_present = display::ConfigPresent(inputs.config.path);
    }
    inputs.config_ready = ready;
    if (show) {
      inputs.tab = show->tab;
      // SDL's Wayland driver reads the panel's token from the environment when it activates.
      if (!show->activation_token.empty()) {
        (void)setenv("XDG_ACTIVATION_TOKEN", show->activation_token.c_str(), 1);
      }
      inputs.raise = true;
    }
    if (close) display::CloseWindow();
  }

  // After the window closed: from now on show requests go back to the tray, and one that came
  // too late for this window is sent back now.
  void MarkClosing() {
    utils::MutexLock lock(&mu_);
    closing_ = true;
    Send(EncodeEmpty(WireType::kClosing));
    if (show_) Send(EncodeTab(WireType::kReopen, show_->tab));
    show_.reset();
  }

 private:
  utils::Mutex mu_;
  WindowState state_ GUARDED_BY(mu_);
  std::optional<ShowRequest> show_ GUARDED_BY(mu_);
  bool close_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
};

// Blocks until a whole frame is there; nullopt at the end of the stream or on a read error.
std::optional<FrameReader::Frame> ReadFrame(FrameReader& reader) {
  for (;;) {
    utils::Result<std::optional<FrameReader::Frame>> next = reader.Next();
    if (!next) {
      utils::Log("Window: " + next.error().message + " from the tray");
      return std::nullopt;
    }
    if (*next) return *next;
    char buffer[64 * 1024];
    ssize_t n;
    do {
      n = ::read(link_fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// The reader thread: applies the tray's messages until the tray is gone (or the window has
// ended and shut the socket's reading side), then closes the window: it has no one to show
// anything for.
void ReadFromTray(FrameReader reader, World& world, LogMirror& mirror) {
  while (std::optional<FrameReader::Frame> frame = ReadFrame(reader)) {
    switch (frame->type) {
      case WireType::kState:
        if (utils::Result<WindowState> state = DecodeState(frame->body)) world.SetState(*state);
        break;
      case WireType::kLogLines:
        if (utils::Result<LogLines> lines = DecodeLogLines(frame->body); lines) {
          (void)mirror.Apply(*lines);
        }
        break;
      case WireType::kShow:
        if (utils::Result<ShowRequest> show = DecodeShow(frame->body)) {
          world.Show(std::move(*show));
        }
        break;
      case WireType::kClose:
        world.RequestClose();
        display::CloseWindow();
        break;
      default:
        break;
    }
    display::RedrawWindow();
  }
  world.RequestClose();
  display::CloseWindow();
  display::RedrawWindow();
}

std::optional<int> DescriptorFromEnvironment() {
  const char* value = getenv(display::kWindowFdVariable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0) return std::nullopt;
  if (::fcntl(fd, F_GETFD) < 0) return std::nullopt;
  return fd;
}

}  // namespace

int RunWindowProcess() {
  const std::optional<int> fd = DescriptorFromEnvironment();
  if (!fd) {
    fputs("keldo-tray-window: the window of the Keldo tray program, which starts it; it is not "
          "run by hand\n",
          stderr);
    return display::kWindowExitNotStarted;
  }
  link_fd = *fd;
  // Nothing this process starts (the desktop opener) inherits the socket or its name.
  (void)::fcntl(link_fd, F_SETFD, FD_CLOEXEC);
  (void)unsetenv(display::kWindowFdVariable);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  FrameReader reader;
  const std::optional<FrameReader::Frame> first = ReadFrame(reader);
  if (!first || first->type != WireType::kHello) return display::kWindowExitNotStarted;
  // Another version's hello cannot be read; the tray names the cause from this status.
  if (display::HelloVersion(first->body) != display::kWireVersion) {
    return display::kWindowExitWireMismatch;
  }
  utils::Result<WindowHello> hello = DecodeHello(first->body);
  if (!hello) return display::kWindowExitNotStarted;
  Send(display::EncodeWindowHello());
  // From here on every line this process logs is the tray's to write and keep.
  utils::ForwardLogTo(&ForwardLog);
  utils::SetAppEventListener([](const utils::AppEvent& event) { Send(EncodeNotify(event)); });

  // What the window shows of the tray's settings, as values: this process keeps none of the
  // tray's process-wide settings.
  const utils::RuntimeSettings& settings = hello->settings;
  WindowFrameInputs start;
  start.tab = hello->tab;
  start.module_name = settings.ModuleName;
  start.title = utils::DisplayName(settings.ModuleName);
  start.version = utils::AppVersion[0] != '\0' ? std::string("v") + utils::AppVersion : "";
  start.config = display::ConfigFileOf(settings);
  start.log_location = settings.LogLocation;

  // The reader may still run while the process ends (it is woken and joined below); both
  // outlive every frame.
  static World world;
  static LogMirror mirror;
  static utils::TaskGroup tasks;  // openers and the restart task; the process ends through _exit
  utils::Result<std::thread> tray_reader = utils::StartThread(
      "window reader", [reader = std::move(reader)]() mutable {
        ReadFromTray(std::move(reader), world, mirror);
      });
  if (!tray_reader) {
    utils::Log("Error opening window: " + tray_reader.error().message);
    return display::kWindowExitOpenFailed;
  }

  display::ConfigFormState form;
  display::WindowActions actions;
  actions.tasks = &tasks;
  actions.restart = display::RestartTask{[] { Send(EncodeEmpty(WireType::kRestart)); },
                                         std::chrono::seconds(4)};
  actions.exit = [] { Send(EncodeEmpty(WireType::kExit)); };
  actions.open = [](const std::string& target) { display::OpenWithDesktop(target); };

  display::WindowSource source;
  source.title = settings.ModuleName;
  source.ico_path = settings.IcoPath;
  source.form = &form;
  bool started = false;
  source.refresh = [&](WindowFrameInputs& inputs) {
    if (!started) {
      inputs = start;
      started = true;
    }
    world.Fill(inputs);
    mirror.Take(inputs.log);
    display::PrepareForm(inputs, form);
  };
  source.act = [&, sent_tab = hello->tab](const display::WindowIntents& intents,
                                          WindowFrameInputs& inputs) mutable {
    display::CarryOut(intents, inputs, form, actions);
    if (inputs.tab != sent_tab) {
      Send(EncodeTab(WireType::kTab, inputs.tab));
      sent_tab = inputs.tab;
    }
  };
  const utils::Status ended = display::RunWindow(source);
  world.MarkClosing();
  // Wakes the reader from its read and waits for it.
  (void)::shutdown(link_fd, SHUT_RD);
  tray_reader->join();
  if (!ended) {
    utils::Log(ended.error().message);
    return display::kWindowExitOpenFailed;
  }
  return display::kWindowExitClosed;
}

}  // namespace tray
