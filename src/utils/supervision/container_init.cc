#include "utils/supervision/container_init.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace utils {
namespace {

// Signals a process raises in itself: forwarding them would be meaningless, and blocking them
// does not stop a fault from ending the init (the kernel forces those through).
bool IsSynchronous(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
         sig == SIGSYS || sig == SIGABRT;
}

[[noreturn]] void Init(pid_t program, const sigset_t& waited) {
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&waited, &info);
    if (sig < 0) continue;  // EINTR only: the set is valid
    if (sig != SIGCHLD) {
      (void)::kill(program, sig);
      continue;
    }
    // One SIGCHLD may stand for many ends: reap until none is left.
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended <= 0) break;
      if (ended != program) continue;
      // Ending PID 1 ends every process left in the namespace, as the program's end would
      // have without the init.
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }
}

}  // namespace

Status RunAsInitWhenPid1() {
  if (::getpid() != 1) return Status::Ok();
  // Blocked before the fork, so no signal meant for the program is lost while it starts: the
  // init waits for them, the child restores the mask it had.
  sigset_t all;
  sigfillset(&all);
  for (int sig = 1; sig < NSIG; ++sig) {
    // glibc keeps the signals below SIGRTMIN for its threads; they are no one else's.
    if (IsSynchronous(sig) || (sig >= 32 && sig < SIGRTMIN)) sigdelset(&all, sig);
  }
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &all, &previous);
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return SysError("fork", err);
  }
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return Status::Ok();
  }
  Init(child, all);
}

}  // namespace utils
