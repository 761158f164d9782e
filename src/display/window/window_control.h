#pragma once
// The process's open window beyond running it (window.h): closing it and asking it for a frame,
// from any thread.

namespace display {

// Asks the open window, if any, to close; returns at once.
void CloseWindow();
// Asks the open window, if any, for a frame: its source has news.
void RedrawWindow();
// True while a window has its toolkit session up (drawn and taking events).
bool IsWindowShowing();

}  // namespace display
