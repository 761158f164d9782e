#include "display/window/window_tasks.h"

#include <condition_variable>

#include "utils/supervisor.h"

namespace display {

BackgroundTasks::~BackgroundTasks() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.request_stop();
  // jthread's destructor joins.
}

void BackgroundTasks::Start(std::function<void(std::stop_token)> task) {
  std::list<Task> finished;
  std::lock_guard lock(mutex_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([task = std::move(task), done](std::stop_token stop) {
                          task(stop);
                          done->store(true);
                        }),
                        done});
  // `finished` joins its threads here, each already at its end.
}

void BackgroundTasks::WaitAll() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.join();
}

bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, pause, [] { return false; });
}

BackgroundTasks& WindowTasks() {
  static BackgroundTasks tasks;
  return tasks;
}

const RestartTask& DefaultRestartTask() {
  static const RestartTask task{[] { utils::RestartProcess(); }, std::chrono::seconds(4)};
  return task;
}

void StartRestartTask(BackgroundTasks& tasks, const RestartTask& task, ConfigFormState& form) {
  tasks.Start([restart = task.restart, pause = task.pause, &form](std::stop_token stop) {
    restart();
    if (SleepUnlessStopped(stop, pause)) form.SetStatus({"Restarted", kStatusGreen});
  });
}

}  // namespace display
