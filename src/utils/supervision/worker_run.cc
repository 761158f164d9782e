#include "utils/supervision/worker_run.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "utils/supervision/output_reader.h"
#include "utils/supervision/terminate.h"
#include "utils/base/thread_start.h"

namespace utils {

Result<std::unique_ptr<WorkerRun>> WorkerRun::Start(const WorkerCommand& command,
                                                    UniqueFd pipe_read, UniqueFd pipe_write,
                                                    std::chrono::milliseconds watch_interval,
                                                    std::function<void()> on_end) {
  std::unique_ptr<WorkerRun> run(new WorkerRun());
  WorkerRun* self = run.get();
  self->drain_event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!self->drain_event_.valid()) return SysError("eventfd", errno);
  self->pipe_read_ = std::move(pipe_read);

  // The reader first: if it cannot start, no worker is left to stop. Should the worker not
  // start, closing the write end below ends the reader at once.
  Result<std::thread> reader = StartThread("output reader", [self] {
    ReadWorkerOutput(self->pipe_read_.get(), self->drain_event_.get());
  });
  if (!reader) return reader.error();
  self->reader_ = std::move(*reader);

  Result<std::shared_ptr<WorkerProcess>> process = WorkerProcess::Start(command, pipe_write.get());
  // Our copy of the write end must go, or the reader would never see end of file.
  pipe_write.Reset();
  if (!process) return process.error();
  self->process_ = std::move(*process);

  // Registered here, not on the watch's thread: a restart taken right after this start must be
  // able to cancel the watch before its thread has run.
  self->watch_token_ = beginConfigWatch();
  Result<std::thread> watch = StartThread(
      "config watch",
      [token = self->watch_token_, watch_interval] { pollForConfigFile(token, watch_interval); });
  if (!watch) {
    self->Abandon();
    return watch.error();
  }
  self->watch_ = std::move(*watch);

  // Last, because once it runs `on_end` may take the caller's lock, which the caller may hold
  // while a failed start is cleaned up here.
  Result<std::thread> waiter = StartThread("wait", [self, on_end = std::move(on_end)] {
    self->Deliver(self->process_->Wait());
    on_end();
  });
  if (!waiter) {
    self->Abandon();
    return waiter.error();
  }
  self->waiter_ = std::move(*waiter);
  return run;
}

void WorkerRun::Deliver(WorkerEnd end) {
  {
    MutexLock lock(&mu_);
    end_ = std::move(end);
  }
  // Everything the worker wrote is in the pipe now; the reader takes it and ends, even if a
  // process the worker left behind keeps the pipe open.
  const std::uint64_t one = 1;
  while (::write(drain_event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WorkerRun::Abandon() {
  CancelWatch();
  // Without a grace period: the worker has only just started and the start is being given up.
  // A failure to signal leaves nothing to do but wait: the worker is then already ending.
  (void)terminateCmd(process_.get(), std::chrono::milliseconds(0));
  Deliver(process_->Wait());
}

WorkerRun::~WorkerRun() {
  for (std::thread* t : {&waiter_, &reader_, &watch_}) {
    if (t->joinable()) t->join();
  }
}

std::optional<WorkerEnd> WorkerRun::End() const {
  MutexLock lock(&mu_);
  return end_;
}

void WorkerRun::JoinOutput() {
  if (waiter_.joinable()) waiter_.join();
  if (reader_.joinable()) reader_.join();
}

void WorkerRun::CancelWatch() {
  if (watch_token_) cancelConfigWatch(watch_token_);
}

}  // namespace utils
