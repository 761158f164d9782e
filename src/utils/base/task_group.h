#pragma once
// TaskGroup: owner of short tasks that are started and not waited for (a window opened from a
// menu click, the restart after "Save & Restart", the desktop opener, a show-on-start toggle).
// Each task runs on a thread of its own that the group keeps: finished ones are joined when the
// next task starts, the rest when the group is destroyed, after being asked to stop (a task that
// takes a std::stop_token sees the request; one that does not simply runs to its end).
//
// Threads: Start and WaitAll may be called from any thread. A task must not destroy its own group.
// Failure: Start returns the error when the thread cannot be created ("<name> thread: <reason>")
// and the task does not run.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

#include "utils/base/mutex.h"
#include "utils/base/result.h"

namespace utils {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // `name` names the thread (at most 15 bytes), as StartThread does.
  [[nodiscard]] Status Start(const char* name, std::function<void(std::stop_token)> task);
  [[nodiscard]] Status Start(const char* name, std::function<void()> task);
  // Waits until every task started so far has ended (tests, benchmarks).
  void WaitAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex mutex_;
  std::list<Task> tasks_ GUARDED_BY(mutex_);
};

}  // namespace utils
