#pragma once
// One start of the worker and the threads that belong to it: the output reader, the wait for the
// worker's end and the config-file watch. The supervisor owns the current run and joins its
// threads before it starts the next one or ends.
//
// Threads: created, queried and destroyed on the supervisor's thread, which must live as long as
// the worker (the worker is killed when the thread that started it ends, worker_process.h); the
// wait thread reports the end through `on_end`, which runs on that thread.
//
// Failure: Start returns an error when the worker or one of its threads cannot be started; a
// worker already started is then killed and reaped, and every thread already started has ended,
// so nothing of the failed start is left behind.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/base/mutex.h"
#include "utils/supervision/config_watch.h"
#include "utils/base/result.h"
#include "utils/base/unique_fd.h"
#include "utils/supervision/worker_process.h"

namespace utils {

class WorkerRun {
 public:
  // Starts the output reader on `pipe_read`, the worker on the write end, its config-file watch
  // and the wait for its end, in that order. `on_end` is called once, after End() holds the
  // result; it is never called when Start fails.
  static Result<std::unique_ptr<WorkerRun>> Start(const WorkerCommand& command, UniqueFd pipe_read,
                                                  UniqueFd pipe_write,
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

  // Cancels this start's config-file watch, whether or not a newer watch began since; it ends at
  // its next look.
  void CancelWatch();

 private:
  WorkerRun() = default;
  // After a failed thread start: kills and reaps the worker, cancels the watch and lets the
  // reader finish, so that the destructor's joins return.
  void Abandon();
  // The wait thread's work after the worker's end: records it and tells the reader to finish.
  void Deliver(WorkerEnd end);

  std::shared_ptr<WorkerProcess> process_;
  UniqueFd pipe_read_;
  UniqueFd drain_event_;  // eventfd: the worker's end, telling the reader to finish
  ConfigWatchToken watch_token_;
  mutable Mutex mu_;
  std::optional<WorkerEnd> end_ GUARDED_BY(mu_);
  std::thread reader_;
  std::thread waiter_;
  std::thread watch_;
};

}  // namespace utils
