#pragma once
// TaskGroup: owner of short tasks that are started and not waited for (a window opened from a
// menu click, the restart after "Save & Restart", the desktop opener, a show-on-start toggle).
// Each task runs on a thread of its own that the group keeps: finished ones are joined when the
// next task starts, the rest when the group is destroyed, after being asked to stop (a task that
// takes a std::stop_token sees the request; one that does not simply runs to its end).
//
// Threads: Start and WaitAll may be called from any thread. A task must not destroy its own group.
// Failure: a thread that cannot be created throws std::system_error from Start, as std::thread
// does.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace utils {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void Start(std::function<void(std::stop_token)> task);
  void Start(std::function<void()> task);
  // Waits until every task started so far has ended (tests, benchmarks).
  void WaitAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;  // guarded by mutex_
};

}  // namespace utils
