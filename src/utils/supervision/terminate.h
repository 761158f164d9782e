#pragma once
// Stopping a worker. Outside Flatpak: SIGKILL to the worker alone, unless its end was already
// collected. Inside (the worker leads its own process group): SIGTERM to the group, the grace
// period, SIGKILL to the group; a group that is already gone is no error. Neither way waits for
// the worker's end: its wait collects it.
//
// Threads: callable from any thread; the grace period is spent on the caller's thread.

#include <chrono>

#include "utils/base/result.h"
#include "utils/supervision/worker_process.h"

namespace utils {

inline constexpr std::chrono::milliseconds kFlatpakTerminateGracePeriod{1000};

// No error when `cmd` is null. The Flatpak way is chosen by how the worker was started (in a
// group of its own), which is how IsFlatpak() stood at its start.
Status terminateCmd(WorkerProcess* cmd,
                    std::chrono::milliseconds grace = kFlatpakTerminateGracePeriod);
Status terminateFlatpakProcessGroup(WorkerProcess& cmd, std::chrono::milliseconds grace);
Status terminateSingleProcess(WorkerProcess& cmd);

}  // namespace utils
