#include "utils/worker_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

#include "utils/child_env.h"

namespace utils {
namespace {

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<std::shared_ptr<WorkerProcess>> WorkerProcess::Start(const WorkerCommand& command,
                                                            int stdout_fd) {
  SpawnSetup setup;
  const std::string what = command.program;

  // This process blocks the termination signals and ignores SIGPIPE; the worker must start
  // clean, so every signal gets its default action and nothing stays blocked.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  int err = posix_spawnattr_setflags(&setup.attr, flags);
  if (err == 0) err = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (err == 0 && command.new_process_group) err = posix_spawnattr_setpgroup(&setup.attr, 0);

  posix_spawn_file_actions_t* fa = &setup.actions;
  if (err == 0) err = posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(fa, stdout_fd, STDOUT_FILENO);
  // Whatever else is open here (other threads' pipes, sockets, descriptors we inherited without
  // close-on-exec) stays ours.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);
  if (err == 0 && !command.working_dir.empty()) {
    err = posix_spawn_file_actions_addchdir_np(fa, command.working_dir.c_str());
  }
  if (err != 0) return SysError(what, err);

  std::vector<char*> argv = CStrings(command.args);
  const Environment env = CollapseDuplicateNames(command.env);
  std::vector<char*> envp = CStrings(env);

  pid_t pid = 0;
  err = posix_spawn(&pid, command.program.c_str(), fa, &setup.attr, argv.data(), envp.data());
  if (err != 0) return SysError(what, err);

  // Nobody else reaps our children, so the pid still names our (possibly zombie) worker here.
  UniqueFd pidfd(pidfd_open(pid, 0));
  if (!pidfd.valid()) {
    const int open_err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return SysError("pidfd_open", open_err);
  }
  return std::shared_ptr<WorkerProcess>(
      new WorkerProcess(pid, std::move(pidfd), command.new_process_group));
}

WorkerEnd WorkerProcess::Wait() {
  siginfo_t info{};
  // Wait without reaping first: the zombie keeps the pid reserved while the lock below makes
  // collecting the end and signalling mutually exclusive.
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    WorkerEnd end{WorkerEnd::How::kWaitFailed, 0, SysError("waitid", errno)};
    std::lock_guard lock(mu_);
    collected_ = true;
    return end;
  }
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  return collected_;
}

Status WorkerProcess::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (collected_) return Status::Ok();
  if (pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) != 0) return SysError("kill", errno);
  return Status::Ok();
}

Status WorkerProcess::SignalGroup(int sig) {
  if (pid_ <= 0) return Status::Ok();
  std::lock_guard lock(mu_);
  if (::kill(-pid_, sig) != 0) return SysError("kill", errno);
  return Status::Ok();
}

}  // namespace utils
