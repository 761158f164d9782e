#pragma once
// One start of the worker and the threads that belong to it: the output reader, the wait for the
// worker's end and the config-file watch. The supervisor owns the current run and joins its
// threads before it starts the next one or ends.
//
// Threads: created, queried and destroyed on the supervisor's thread; the wait thread reports
// the end through `on_end`, which runs on that thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/result.h"
#include "utils/unique_fd.h"
#include "utils/worker_process.h"

namespace utils {

class WorkerRun {
 public:
  // Starts the worker on the write end of its output pipe and the threads around it. `on_end`
  // is called once, after End() holds the result.
  static Result<std::unique_ptr<WorkerRun>> Start(const WorkerCommand& command,
                                                  UniqueFd pipe_read, UniqueFd pipe_write,
                                                  std::chrono::milliseconds watch_interval,
                                                  std::function<void()> on_end);
  // Joins every thread; the worker must have ended (or be about to).
  ~WorkerRun();
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  const std::shared_ptr<WorkerProcess>& process() const { return process_; }

  // The `done` slot: the worker's end once its wait collected it. It holds one result, so the
  // wait thread of a replaced worker always delivers and ends.
  std::optional<WorkerEnd> End() const;

  // Waits until every line the worker wrote has been handled (the wait and the reader ended).
  void JoinOutput();

 private:
  WorkerRun() = default;

  std::shared_ptr<WorkerProcess> process_;
  UniqueFd pipe_read_;
  UniqueFd drain_event_;  // eventfd: the worker's end, telling the reader to finish
  mutable std::mutex mu_;
  std::optional<WorkerEnd> end_;  // guarded by mu_
  std::thread reader_;
  std::thread waiter_;
  std::thread watch_;
};

}  // namespace utils
