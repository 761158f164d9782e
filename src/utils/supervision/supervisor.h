#pragma once
// The worker supervisor: starts the module's JavaScript process (the worker) with its prepared
// environment, reads its output (status lines set the flags below, every other line goes to Log),
// restarts it on request and, when it ends by itself, ends the process with its exit status.
// There is no automatic restart.
//
// Threads: the process's supervisor runs on a thread of its own (RunExe). Every free function
// may be called from any thread; they act on that supervisor. Workers are started only on the
// thread that runs Run(), and a worker is killed when that thread ends (worker_process.h): the
// thread must live as long as the process. RunExe's does: Run() returns only to end the process.
// The flags the worker reports live with the output reader that writes them (output_reader.h).
//
// Exit codes: worker exit status s -> s; ended by a signal -> -1 (process status 255); waiting
// failed -> 0; the worker, its pipe or one of its threads cannot be made -> 1.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "utils/base/mutex.h"

namespace utils {

class WorkerProcess;
class WorkerRun;

// The fixed delays of supervision. Programs use the defaults; library tests pass shorter ones.
struct SupervisorTimings {
  std::chrono::milliseconds restart_pause{2000};   // between stopping and restarting the worker
  std::chrono::milliseconds exit_delay{10000};     // before ending after the worker ended by itself
  std::chrono::milliseconds flatpak_grace{1000};   // SIGTERM to SIGKILL of the group in Flatpak
  std::chrono::milliseconds watch_interval{1000};  // between looks for the module's config file
};

// One supervisor of workers. The process has one (ProcessSupervisor); tests make their own.
class Supervisor {
 public:
  explicit Supervisor(SupervisorTimings timings = {});
  // Joins every thread the supervisor started. Only after Run() returned.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Writes the last-run record, then starts workers (again after each restart request) until one
  // ends by itself or cannot start; returns the exit code for the process after logging the
  // exit lines and, unless an exit was requested, waiting the exit delay. Call once.
  int Run();

  // Stops the current worker if one was started; failures are logged. Used for restarts.
  void Kill();
  // KillExe, on the way out of the process: Kill(), and no worker starts after it. Without the
  // second half a worker being started while the process ends would outlive it. The caller must
  // end the process right after (outside the sandbox it claims the exit for its thread).
  void KillForExit();
  // RestartProcess: logs, cancels the config-file watch, waits until Run takes the request. A
  // call during a restart waits for the next worker to start; Run cancels that worker's watch
  // when it takes the request, so the restart after it does not wait for the watch to end.
  void Restart();
  bool IsWorkerRunning() const;

 private:
  std::shared_ptr<WorkerProcess> CurrentWorker() const;

  const SupervisorTimings timings_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<WorkerProcess> worker_ GUARDED_BY(mu_);  // `Cmd`
  std::uint64_t restart_requests_ GUARDED_BY(mu_) = 0;
  std::uint64_t restarts_taken_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;     // set by KillForExit
  std::unique_ptr<WorkerRun> run_;           // the current start's threads; Run's thread only
};

// The process's supervisor; never destroyed, so threads may use it while the process exits.
Supervisor& ProcessSupervisor();

// Runs ProcessSupervisor() and ends the process with its exit code. Never returns.
[[noreturn]] void RunExe();

// ProcessSupervisor().KillForExit(), called by every path that ends the process: never signals a
// process that is no longer our worker, and no worker starts after it. Failures are logged
// ("Error killing child process:" and the error's text on a second line).
void KillExe();

// Tray program: ProcessSupervisor().Restart(). Logs "Restart requested", cancels the config-file
// watch and waits until the supervisor takes the request (also during a restart pause or the
// exit delay, where it waits for the next start or the process's end).
void RestartProcess();

// Records that the user or a signal asked the program to exit; never reset.
void MarkExitRequested();
bool ExitRequested();

// True while a worker exists and its end has not been collected.
bool IsWorkerRunning();

}  // namespace utils
