#pragma once
// The tray program's one window. Each function may be called from any thread; the window runs
// on a thread of its own and at most one window is open at a time.

namespace display {

// Opens the window on the Configuration tab (0) or the Logs tab (1), replacing an open one, and
// runs it on the calling thread until it closes.
void showConfigWindow();
void showLogsWindow();
// Opens the window on the tab last shown, replacing an open one, so it comes to the front.
void showWindow();

// At tray start: opens the first window on a thread of its own unless hidden on start.
void CreateWindow();

}  // namespace display
