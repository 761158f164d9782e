#include "utils/supervision/terminate.h"

#include <errno.h>
#include <signal.h>

#include <thread>

namespace utils {

Status terminateCmd(WorkerProcess* cmd, std::chrono::milliseconds grace) {
  if (cmd == nullptr) return Status::Ok();
  // Signalling a group the worker does not lead would miss the worker, so the group way follows
  // how it was started rather than a fresh sandbox test.
  if (cmd->new_process_group()) return terminateFlatpakProcessGroup(*cmd, grace);
  return terminateSingleProcess(*cmd);
}

Status terminateSingleProcess(WorkerProcess& cmd) { return cmd.Signal(SIGKILL); }

Status terminateFlatpakProcessGroup(WorkerProcess& cmd, std::chrono::milliseconds grace) {
  if (cmd.pid() <= 0) return Status::Ok();
  Status term = cmd.SignalGroup(SIGTERM);
  if (term.ok()) {
    std::this_thread::sleep_for(grace);
    Status kill = cmd.SignalGroup(SIGKILL);
    if (kill.ok() || kill.error().sys_errno == ESRCH) return Status::Ok();
    return kill;
  }
  if (term.error().sys_errno == ESRCH) return Status::Ok();
  return terminateSingleProcess(cmd);
}

}  // namespace utils
