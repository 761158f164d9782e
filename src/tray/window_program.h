#pragma once
// The window program (keldo-tray-window): the window in a process of its own, started by the
// tray program with one end of a socket pair (window_wire.h says what travels on it). It takes
// the settings, the module state and the log from the tray, and sends back its own log lines, the
// Exit button, Save & Restart, a failed save's notification and the tab it shows. It reads and
// saves the config file itself. It ends when its window closes, when it loses its display
// (status kWindowExitDisplayLost), and at once when the tray program is gone.
//
// Its hello and the tray's open with the wire version: a tray of another version ends it with
// kWindowExitWireMismatch before anything else is read.
//
// Threads: RunWindowProcess on the main thread, which runs the window; one reader thread takes
// the tray's messages and is joined before it returns. Failure: a window that cannot open is
// logged through the tray ("Error opening window: ...") and ends the process with
// kWindowExitOpenFailed.

#include <cstdint>
#include <deque>
#include <string>

#include "display/window/frame_inputs.h"
#include "display/window_link/window_wire.h"
#include "utils/base/mutex.h"

namespace tray {

// The window's copy of the tray's window log: the same lines, numbered the same, trimmed to the
// same length. Threads: Apply on the reader, Take on the frame loop.
class LogMirror {
 public:
  // Applies one batch; false when it does not follow the lines held (nothing is applied).
  bool Apply(const display::LogLines& lines);
  // Replaces `log` with the lines held when they changed since it was taken.
  void Take(display::FrameLog& log);

 private:
  utils::Mutex mu_;
  std::deque<std::string> lines_ GUARDED_BY(mu_);
  std::uint64_t next_ GUARDED_BY(mu_) = 0;     // the number of the line after the last held
  std::uint64_t version_ GUARDED_BY(mu_) = 0;  // raised by every change
};

// The program's whole life; returns its exit status. Without the tray's socket (started by
// hand) it says what it is and returns kWindowExitNotStarted.
int RunWindowProcess();

}  // namespace tray
