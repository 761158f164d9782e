#pragma once
// The window as the tray process sees it: a process of its own (the window program beside the
// tray program, keldo-tray-window), started when a window is asked for and gone when the window
// closes, so that nothing the window's toolkit does (a lost display, a crash, a hang) reaches the
// worker. The tray process never loads the toolkit, the fonts or a GPU driver.
//
// One host thread, started with the first window, owns the window's process and its socket: it
// sends the log (the whole window log when a window opens, then every new line, in order), the
// module state as it changes and show and close requests, and acts on what the window sends
// (Exit, Save & Restart, log lines, a failed save's notification, the tab shown). When the
// window's process ends other than by a close (display lost, crash, killed) the host logs one
// line saying why; the worker carries on and the next request opens a new window.
//
// Threads: every function may be called from any thread and returns at once. Failure: a window
// that cannot be started is logged ("Error opening window: ..."); nothing here ends the program
// except the window's Exit button.

#include <cstdint>

namespace display {

inline constexpr int kConfigTab = 0;
inline constexpr int kLogsTab = 1;
inline constexpr int kLastTab = -1;  // the tab the last window showed

// Opens the window on `tab`, or brings the open one to the front on that tab (with the panel's
// activation token, when one is stored).
void OpenWindow(int tab);
// At tray start: opens the first window unless hidden on start; only the first call does.
void OpenStartWindow();
// Asks the open window, if any, to close.
void CloseOpenWindow();
// True from a window's request until its process has ended.
bool WindowIsOpen();
// Windows asked for so far (opening ones and raised ones count once each opened).
std::uint64_t WindowsStarted();

// The module's state or the config watch changed: the window gets the new state.
void TellWindowStateChanged();
// Whether a desktop tray shows the icon; without one the window minimizes instead of closing
// and its header says how to quit.
void TellWindowTrayIconShown(bool shown);

}  // namespace display
