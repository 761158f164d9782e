#include "utils/supervision/signal_handler.h"

#include <errno.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "utils/base/mutex.h"
#include "utils/runtime/log.h"
#include "utils/runtime/process_exit.h"
#include "utils/supervision/supervisor.h"
#include "utils/base/thread_start.h"

namespace utils {
namespace {

void HandleTerminationSignals(sigset_t signals) {
  siginfo_t info;
  int sig = -1;
  while ((sig = ::sigwaitinfo(&signals, &info)) < 0) {
    if (errno != EINTR) return;  // cannot happen with a valid set; keep the process alive
  }
  // Nothing on the way out may wait for standard output: nobody may be reading it.
  StopWaitingForOutput();
  Log("Received signal: " + std::string(SignalName(sig)));
  MarkExitRequested();
  KillExe();
  ExitProcess(0);
}

}  // namespace

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    case SIGHUP:
      return "hangup";
    default: {
      thread_local std::string number;
      number = std::to_string(sig);
      return number;
    }
  }
}

Status StartTerminationHandler() {
  static Mutex mu;
  // Owned by the process for its whole life: the handler ends the process, nobody joins it.
  static std::thread* handler GUARDED_BY(mu) = nullptr;
  MutexLock lock(&mu);
  if (handler != nullptr) return Status::Ok();
  const sigset_t signals = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Result<std::thread> started =
      StartThread("signal handler", [signals] { HandleTerminationSignals(signals); });
  if (!started) return started.error();
  handler = new std::thread(std::move(*started));
  return Status::Ok();
}

}  // namespace utils
