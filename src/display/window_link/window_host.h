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
// line saying why; the worker carries on and the next request opens a new window. The host hears
// of the module's state itself (it is a module-state listener of its own).
//
// What is queued for a window that does not read stays bounded: log lines go one batch at a
// time, and of show and state frames only the newest waits. A window that has not taken a show
// or close request within kWindowAnswerTimeout is ended and, for a show, replaced by a new one.
//
// The window program is the file beside the tray program when HoldWindowProgram ran (at the tray
// program's start): a package upgrade that renames a new file over it does not change what a
// running tray starts, so the two always speak the same wire.
//
// Threads: every function may be called from any thread and returns at once. Failure: a window
// that cannot be started (its process, or the host's thread) is one log line ("Error opening
// window: ..."), and a later request tries again; nothing here ends the program except the
// window's Exit button.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "display/window_link/window_wire.h"

namespace display {

// For OpenWindow: the tab the last window showed (the Configuration tab before any window).
inline constexpr std::optional<WindowTab> kLastTab = std::nullopt;

// How long a window may leave a show or close request unread before it is counted as hung.
inline constexpr std::chrono::seconds kWindowAnswerTimeout{5};

// Opens the window program beside this program and keeps it open, so every window started later
// runs that file. Call once at start, before any window; without it (or when it fails: a missing
// file is then reported when a window is asked for) windows run whatever the path holds.
void HoldWindowProgram();

// Opens the window on `tab`, or brings the open one to the front on that tab (with the panel's
// activation token, when one is stored).
void OpenWindow(std::optional<WindowTab> tab);
// At tray start: opens the first window unless hidden on start; only the first call does.
void OpenStartWindow();
// Asks the open window, if any, to close.
void CloseOpenWindow();
// True from a window's request until its process has ended.
bool WindowIsOpen();
// Windows asked for so far (opening ones and raised ones count once each opened).
std::uint64_t WindowsStarted();

// Whether a desktop tray shows the icon; without one the window minimizes instead of closing
// and its header says how to quit.
void TellWindowTrayIconShown(bool shown);

// Bytes the host holds for the open window beyond what the socket took (tests of the bound).
std::size_t WindowHostQueuedBytesForTesting();

}  // namespace display
