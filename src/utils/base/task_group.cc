/*
 * Keeps each started task's jthread in `tasks_` together with a shared done flag the task sets on
 * return. Start moves finished entries out before adding one; WaitAll and the destructor take the
 * whole list out under the lock and join with it released.
 */
#include "utils/base/task_group.h"

#include <iterator>
#include <utility>

#include "utils/base/thread_start.h"

namespace utils {

TaskGroup::~TaskGroup() {
  std::list<Task> tasks;
  {
    MutexLock lock(&mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.request_stop();
  // jthread's destructor joins.
}

Status TaskGroup::Start(const char* name, std::function<void(std::stop_token)> task) {
  // Locals die in reverse order, so `lock` is released before `finished` joins the reaped threads;
  // joining under the lock would stall any task calling Start.
  std::list<Task> finished;  // declared before the lock: joined after it is released
  MutexLock lock(&mutex_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  Result<std::jthread> thread =
      StartStoppableThread(name, [task = std::move(task), done](std::stop_token stop) {
        task(stop);
        done->store(true);
      });
  if (!thread) return thread.error();
  tasks_.push_back(Task{std::move(*thread), done});
  return Status::Ok();
}

Status TaskGroup::Start(const char* name, std::function<void()> task) {
  return Start(name, [task = std::move(task)](std::stop_token) { task(); });
}

void TaskGroup::WaitAll() {
  std::list<Task> tasks;
  {
    MutexLock lock(&mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.join();
}

}  // namespace utils
