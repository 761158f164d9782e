#include "utils/base/task_group.h"

#include <iterator>
#include <utility>

namespace utils {

TaskGroup::~TaskGroup() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.request_stop();
  // jthread's destructor joins.
}

void TaskGroup::Start(std::function<void(std::stop_token)> task) {
  std::list<Task> finished;  // declared before the lock: joined after it is released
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
}

void TaskGroup::Start(std::function<void()> task) {
  Start([task = std::move(task)](std::stop_token) { task(); });
}

void TaskGroup::WaitAll() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.join();
}

}  // namespace utils
