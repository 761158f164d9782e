#pragma once
// Short tasks the window starts and does not wait for: the "Save & Restart" restart task and the
// desktop opener, kept by a utils::TaskGroup (a task's pauses end early on a stop request). Tasks
// may outlive the window that started them; the process-wide owner lives until the process ends
// (which happens through _exit, so it is never torn down under a running task in the programs).
//
// Threads: every function may be called from any thread.

#include <chrono>
#include <functional>
#include <stop_token>

#include "display/window/config_form.h"
#include "utils/base/task_group.h"

namespace display {

// Sleeps `pause`, or less when a stop is requested; true when the full pause passed.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds pause);

// What "Save & Restart" starts: `restart` (the supervisor's RestartProcess), then `pause`, then
// the status line "Restarted".
struct RestartTask {
  std::function<void()> restart;
  std::chrono::milliseconds pause{4000};
};

// The process-wide owner and restart task used by the window.
utils::TaskGroup& WindowTasks();
const RestartTask& DefaultRestartTask();

// Starts the restart task for `form` on `tasks`.
void StartRestartTask(utils::TaskGroup& tasks, const RestartTask& task, ConfigFormState& form);

}  // namespace display
