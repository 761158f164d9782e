#include "utils/worker_run.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "utils/config_watch.h"
#include "utils/output_reader.h"

namespace utils {

Result<std::unique_ptr<WorkerRun>> WorkerRun::Start(const WorkerCommand& command,
                                                    UniqueFd pipe_read, UniqueFd pipe_write,
                                                    std::chrono::milliseconds watch_interval,
                                                    std::function<void()> on_end) {
  std::unique_ptr<WorkerRun> run(new WorkerRun());
  run->drain_event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!run->drain_event_.valid()) return SysError("eventfd", errno);

  Result<std::shared_ptr<WorkerProcess>> process =
      WorkerProcess::Start(command, pipe_write.get());
  // Our copy of the write end must go, or the reader would never see end of file.
  pipe_write.Reset();
  if (!process) return process.error();
  run->process_ = std::move(*process);
  run->pipe_read_ = std::move(pipe_read);

  WorkerRun* self = run.get();
  self->reader_ = std::thread(ReadWorkerOutput, self->pipe_read_.get(), self->drain_event_.get());
  self->watch_ = std::thread([watch_interval] { pollForConfigFile(watch_interval); });
  self->waiter_ = std::thread([self, on_end = std::move(on_end)] {
    WorkerEnd end = self->process_->Wait();
    {
      std::lock_guard lock(self->mu_);
      self->end_ = std::move(end);
    }
    // Everything the worker wrote is in the pipe now; the reader takes it and ends, even if a
    // process the worker left behind keeps the pipe open.
    const std::uint64_t one = 1;
    while (::write(self->drain_event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    on_end();
  });
  return run;
}

WorkerRun::~WorkerRun() {
  for (std::thread* t : {&waiter_, &reader_, &watch_}) {
    if (t->joinable()) t->join();
  }
}

std::optional<WorkerEnd> WorkerRun::End() const {
  std::lock_guard lock(mu_);
  return end_;
}

void WorkerRun::JoinOutput() {
  if (waiter_.joinable()) waiter_.join();
  if (reader_.joinable()) reader_.join();
}

}  // namespace utils
