#pragma once
// Actions shared by the tray menu and the window: the Exit sequence and the desktop opener.
// Every function may be called from any thread.

#include <functional>
#include <string>

namespace display {

// Runs `xdg-open target` without a shell and waits for it; its result is ignored by callers.
void OpenWithDesktop(const std::string& target);

// The one Exit sequence: logs "Exiting...", marks the exit as requested, stops the worker, asks
// the tray loop to quit and ends the process with status 0. Does not return.
[[noreturn]] void ExitNode();

// How ExitNode asks the tray loop to quit; set by the tray once it runs.
void SetTrayQuitRequest(std::function<void()> quit);

// Logs "Opening logs folder: <LogLocation>" and opens that folder.
void openLogLocation();

// Opens the web log page at the port the web log server settled on.
void showWebLog();

}  // namespace display
