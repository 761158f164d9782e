#pragma once
// The window: at most one open at a time, run on the thread that opens it. In the programs it
// runs in the window's own process (window_process.h), told the world through its socket; tests
// and benchmarks open it in their own process, reading the world directly. Each function may be
// called from any thread.

#include <functional>

#include "display/window/frame_inputs.h"
#include "display/window/window_frame.h"
#include "utils/base/result.h"

namespace display {

// Where a window's frames come from and where its buttons go.
struct WindowSource {
  // Brings the frame's inputs up to date; called on the window's thread before every frame.
  std::function<void(WindowFrameInputs&)> refresh = RefreshFrameInputs;
  WindowFrameDeps deps;
  // Redraw once a second even without events: for a source that is read rather than told
  // (whoever tells calls RedrawWindow).
  bool redraw_each_second = true;
};

// Opens a window fed by `source` on the calling thread, replacing an open one, and runs it until
// it closes. The error names the step of opening that failed; none after a normal close.
utils::Status RunWindow(const WindowSource& source);

// RunWindow with this process's own state, logging a failure to open: the window opens on the
// Configuration tab (0) or the Logs tab (1), replacing an open one, and runs on the calling
// thread until it closes.
void showConfigWindow();
void showLogsWindow();
// Opens the window on the tab last shown, replacing an open one, so it comes to the front.
void showWindow();

// At tray start: opens the first window on a thread of its own unless hidden on start.
void CreateWindow();

}  // namespace display
