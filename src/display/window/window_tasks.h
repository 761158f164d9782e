#pragma once
// Short tasks the window starts and does not wait for: the "Save & Restart" restart task and the
// desktop opener. The owner keeps every thread it started; finished ones are joined when the next
// starts, the rest when the owner is destroyed, after asking them to stop (a task's pauses end
// early on a stop request). Tasks may outlive the window that started them; the process-wide
// owner lives until the process ends (which happens through _exit, so it is never torn down
// under a running task in the programs).
//
// Threads: Start may be called from any thread.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "display/window/config_form.h"

namespace display {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();

  void Start(std::function<void(std::stop_token)> task);
  // Waits until every task started so far has ended (tests, benchmarks).
  void WaitAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;
};

// Sleeps `pause`, or less when a stop is requested; true when the full pause passed.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds pause);

// What "Save & Restart" starts: `restart` (the supervisor's RestartProcess), then `pause`, then
// the status line "Restarted".
struct RestartTask {
  std::function<void()> restart;
  std::chrono::milliseconds pause{4000};
};

// The process-wide owner and restart task used by the window.
BackgroundTasks& WindowTasks();
const RestartTask& DefaultRestartTask();

// Starts the restart task for `form` on `tasks`.
void StartRestartTask(BackgroundTasks& tasks, const RestartTask& task, ConfigFormState& form);

}  // namespace display
