#pragma once
// The process's one window record (`Window`) beyond what the tray calls (window.h): closing the
// open window and asking whether one is showing. Any thread.

#include <cstdint>

#include "utils/base/result.h"

namespace display {

// Asks the open window, if any, to close; returns at once.
void CloseWindow();
// Asks the open window, if any, for a frame: its source has news.
void RedrawWindow();
// True while a window has its toolkit session up (drawn and taking events).
bool IsWindowShowing();
// Number of windows opened so far by this process (each open gets the next number).
std::uint64_t WindowsOpened();

// Whether a desktop tray shows the program's icon (true until told otherwise). Without one,
// closing the window minimizes it, and its header says how to quit.
void SetTrayIconShown(bool shown);
bool TrayIconShown();

}  // namespace display
