#pragma once
// Actions shared by the tray menu and the window: the Exit sequence and the desktop opener.
// Every function may be called from any thread.

#include <functional>
#include <string>

namespace display {

// Runs `xdg-open target` without a shell on a task of its own and returns at once: the opener
// may run the browser itself and stay until it closes. The task waits for it (and reaps it); a
// failure to start it, or its failing, is one log line ("Error opening <target>: ...").
void OpenWithDesktop(const std::string& target);
// Waits until every opener started so far has ended (tests).
void WaitForOpenersForTesting();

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
