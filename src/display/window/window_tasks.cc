#include "display/window/window_tasks.h"

#include <condition_variable>

#include "utils/supervision/startup.h"
#include "utils/supervision/supervisor.h"

namespace display {

bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, pause, [] { return false; });
}

utils::TaskGroup& WindowTasks() {
  static utils::TaskGroup tasks;
  return tasks;
}

const RestartTask& DefaultRestartTask() {
  static const RestartTask task{[] { utils::RestartProcess(); }, std::chrono::seconds(4)};
  return task;
}

void StartRestartTask(utils::TaskGroup& tasks, const RestartTask& task, ConfigFormState& form) {
  utils::ExitIfNotStarted(
      "restart", tasks.Start("restart", [restart = task.restart, pause = task.pause,
                                         &form](std::stop_token stop) {
        restart();
        if (SleepUnlessStopped(stop, pause)) form.SetStatus({"Restarted", kStatusGreen});
      }));
}

}  // namespace display
