#include "utils/supervision/worker_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

#include "utils/supervision/child_env.h"
#include "utils/supervision/spawn.h"

namespace utils {

Result<std::shared_ptr<WorkerProcess>> WorkerProcess::Start(const WorkerCommand& command,
                                                            int stdout_fd) {
  SpawnSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.env = CollapseDuplicateNames(command.env);
  spec.working_dir = command.working_dir;
  spec.stdout_fd = stdout_fd;
  spec.new_process_group = command.new_process_group;
  spec.pass_fd = command.pass_fd;
  spec.program_fd = command.program_fd;
  // The worker must not outlive the program, whatever ends it (SIGKILL, a signal we do not
  // handle, an abort). The supervisor starts workers from its own thread, which lives as long
  // as the process, so the signal comes only when the process is gone.
  spec.die_with_thread = true;
  Result<pid_t> pid = SpawnProcess(spec);
  if (!pid) return pid.error();

  // Nobody else reaps our children, so the pid still names our (possibly zombie) worker here.
  UniqueFd pidfd(pidfd_open(*pid, 0));
  if (!pidfd.valid()) {
    const int open_err = errno;
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return SysError("pidfd_open", open_err);
  }
  return std::shared_ptr<WorkerProcess>(
      new WorkerProcess(*pid, std::move(pidfd), command.new_process_group));
}

WorkerEnd WorkerProcess::Wait() {
  siginfo_t info{};
  // Wait without reaping first: the zombie keeps the pid reserved while the lock below makes
  // collecting the end and signalling mutually exclusive.
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    WorkerEnd end{WorkerEnd::How::kWaitFailed, 0, SysError("waitid", errno)};
    MutexLock lock(&mu_);
    collected_ = true;
    return end;
  }
  MutexLock lock(&mu_);
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
    if (errno == EINTR) continue;
    collected_ = true;
    return {WorkerEnd::How::kWaitFailed, 0, SysError("waitid", errno)};
  }
  collected_ = true;
  if (info.si_code == CLD_EXITED) return {WorkerEnd::How::kExited, info.si_status, {}};
  return {WorkerEnd::How::kSignaled, info.si_status, {}};
}

bool WorkerProcess::ExitCollected() const {
  MutexLock lock(&mu_);
  return collected_;
}

Status WorkerProcess::Signal(int sig) {
  MutexLock lock(&mu_);
  if (collected_) return Status::Ok();
  if (pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) != 0) return SysError("kill", errno);
  return Status::Ok();
}

Status WorkerProcess::SignalGroup(int sig) {
  if (pid_ <= 0) return Status::Ok();
  MutexLock lock(&mu_);
  if (::kill(-pid_, sig) != 0) return SysError("kill", errno);
  return Status::Ok();
}

}  // namespace utils
