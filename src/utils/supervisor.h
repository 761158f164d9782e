#pragma once
// The worker supervisor: starts the module's JavaScript process (the worker) with its prepared
// environment, reads its output (status lines set the flags below, every other line goes to Log),
// restarts it on request and, when it ends by itself, ends the process with its exit status.
//
// Threads: RunExe runs on a thread of its own for the life of the process. Every other function
// may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace utils {

// The fixed delays of supervision. Programs use the defaults; library tests may pass shorter ones.
struct SupervisorTimings {
  std::chrono::milliseconds restart_pause{2000};   // between stopping and restarting the worker
  std::chrono::milliseconds exit_delay{10000};     // before ending after the worker ended by itself
  std::chrono::milliseconds flatpak_grace{1000};   // SIGTERM to SIGKILL of the group in Flatpak
  std::chrono::milliseconds watch_interval{1000};  // between looks for the module's config file
};
const SupervisorTimings& Timings();
// Only before RunExe starts.
void SetTimingsForTesting(const SupervisorTimings& timings);

// Runs the supervisor. In the ordinary course it never returns: each of its ways out ends the
// process. Writes the last-run record once, then starts workers until the process ends.
void RunExe();

// Stops the current worker if one was started (SIGKILL outside Flatpak; SIGTERM, grace, SIGKILL
// to its process group inside). Never signals a process that is no longer our worker. Failures
// are logged ("Error killing child process:" and the error's text on a second line).
void KillExe();

// Tray program: asks the supervisor to stop the worker and start a new one. Logs
// "Restart requested", cancels the config-file watch and waits until the supervisor takes the
// request.
void RestartProcess();

// Records that the user or a signal asked the program to exit; never reset.
void MarkExitRequested();
bool ExitRequested();

// True while a worker exists and its end has not been collected.
bool IsWorkerRunning();

// The worker's last reported state; both fall back to false at every worker start.
extern std::atomic<bool> IsModuleProcessing;
extern std::atomic<bool> IsConnectedToServer;

}  // namespace utils
