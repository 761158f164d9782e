#include "utils/supervision/startup.h"

#include <thread>

#include "utils/base/inherited_signals.h"
#include "utils/runtime/log.h"
#include "utils/runtime/paths.h"
#include "utils/runtime/process_exit.h"
#include "utils/supervision/container_init.h"
#include "utils/supervision/signal_handler.h"
#include "utils/supervision/supervisor.h"
#include "utils/base/thread_start.h"

namespace utils {
namespace {

// The supervisor's thread, owned by the process; written once by StartProgram on the main
// thread and joined by WaitForSupervisor on the same thread.
std::thread* supervisor_thread = nullptr;

}  // namespace

void StartProgram() {
  PrepareProgram();
  StartSupervisor();
}

void PrepareProgram() {
  ResetInheritedSignals();
  // Before anything else runs or is buffered: the init's fork copies this process.
  const Status init = RunAsInitWhenPid1();

  Log("Loading...");
  if (!init) Log("Running without an init for the container: " + init.error().message);
  ConfigurePaths();
  if (Status handler = StartTerminationHandler(); !handler.ok()) {
    Log("Error starting termination handler: " + handler.error().message);
    FatalError();
  }
}

void StartSupervisor() {
  if (supervisor_thread != nullptr) return;
  Result<std::thread> started = StartThread("supervisor", [] { RunExe(); });
  if (!started) {
    // No worker exists yet: nothing to stop.
    Log("Error starting supervisor: " + started.error().message);
    FatalError();
  }
  supervisor_thread = new std::thread(std::move(*started));
}

void WaitForSupervisor() {
  if (supervisor_thread != nullptr && supervisor_thread->joinable()) supervisor_thread->join();
}

void WaitForSupervisorAndExit() {
  WaitForSupervisor();
  KillExe();
  ExitProcess(0);
}

void ExitIfNotStarted(const std::string& what, const Status& started) {
  if (started.ok()) return;
  // Threads that meet the same process limit at once would each say so; one line is the answer.
  if (!ClaimExitForThisThread()) ExitProcess(1);  // waits for the thread that ends the process
  Log("Error starting " + what + ": " + started.error().message);
  KillExe();
  ExitProcess(1);
}

}  // namespace utils
