#include "utils/supervision/supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "utils/base/path_ops.h"
#include "utils/runtime/app_events.h"
#include "utils/runtime/flatpak.h"
#include "utils/supervision/child_env.h"
#include "utils/supervision/config_watch.h"
#include "utils/supervision/module_state.h"
#include "utils/runtime/log.h"
#include "utils/supervision/output_reader.h"
#include "utils/runtime/paths.h"
#include "utils/runtime/process_exit.h"
#include "utils/runtime/settings.h"
#include "utils/supervision/terminate.h"
#include "utils/supervision/worker_run.h"

namespace utils {

namespace {

// 1 once an exit was asked for; never reset.
std::atomic<std::int32_t> exitRequested{0};

constexpr const char* kHeapOption = "--max-old-space-size=16384";

WorkerCommand BuildCommand() {
  const RuntimeSettings& s = Settings();
  WorkerCommand cmd;
  cmd.program = s.NodeExePath;
  cmd.args = {s.NodeExePath, kHeapOption, s.MainJsPath};
  cmd.new_process_group = IsFlatpak();
  if (!s.IsProd) {
    cmd.working_dir = JoinPath({s.AppsDir, ModuleFolder(s.ModuleName)});
    Log("Setting working directory to: " + cmd.working_dir);
  }
  cmd.env = childEnv();
  return cmd;
}

// Logs how the worker ended and gives the process's exit code.
int ReportEnd(const WorkerEnd& end) {
  switch (end.how) {
    case WorkerEnd::How::kExited:
      if (end.status == 0) {
        Log("Process exited without an error and with exit code 0");
      } else {
        Log("Process exited with status " + std::to_string(end.status));
      }
      return end.status;
    case WorkerEnd::How::kSignaled:
      Log("Process exited with status -1");
      return -1;
    case WorkerEnd::How::kWaitFailed:
      Log("Error waiting for Cmd: " + end.error.message);
      return 0;
  }
  return 0;
}

}  // namespace

Supervisor::Supervisor(SupervisorTimings timings) : timings_(timings) {}

Supervisor::~Supervisor() {
  // The watch of the last start may still be looking; it ends at its next look.
  if (run_) run_->CancelWatch();
  run_.reset();
}

int Supervisor::Run() {
  writeLastRun();
  while (true) {
    IsConnectedToServer.store(false);
    IsModuleProcessing.store(false);
    NotifyModuleStateChanged();
    WorkerCommand command = BuildCommand();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      // Reported like a fatal start-up error of the runtime library: on standard error only.
      WriteStampedToStandardError(SysError("pipe2", errno).message);
      return 1;
    }
    // The start and the record of the new worker happen under the lock that KillForExit takes,
    // so a worker is either seen and stopped by the exit path or never started.
    mu_.Lock();
    if (closing_) {
      ::close(fds[0]);
      ::close(fds[1]);
      // The process is ending on another thread.
      while (true) cv_.wait(mu_);
    }
    Result<std::unique_ptr<WorkerRun>> started =
        WorkerRun::Start(command, UniqueFd(fds[0]), UniqueFd(fds[1]), timings_.watch_interval,
                         [this] {
                           {
                             MutexLock lock(&mu_);
                             cv_.notify_all();
                           }
                           NotifyModuleStateChanged();  // the worker ended
                         });
    if (!started) {
      mu_.Unlock();
      // Another thread that already ends the process (its own start failure) says why.
      if (!ClaimExitForThisThread()) return 1;
      Log("Error starting Cmd: " + started.error().message);
      PublishAppEvent({AppEventKind::kWorkerStartFailed, 1, started.error().message});
      // The process ends right after: give a tray that is still coming up the time to say why.
      AwaitAppEvents(std::chrono::seconds(5));
      return 1;
    }
    worker_ = (*started)->process();
    mu_.Unlock();
    NotifyModuleStateChanged();
    run_ = std::move(*started);

    bool restart = false;
    {
      MutexLock lock(&mu_);
      while (restart_requests_ <= restarts_taken_ && !run_->End().has_value()) cv_.wait(mu_);
      // A pending request wins over a simultaneous end: the user asked for a running worker.
      restart = restart_requests_ > restarts_taken_;
      if (restart) {
        ++restarts_taken_;
        cv_.notify_all();
      }
    }

    if (restart) {
      // The request may have been made before this worker started (during the last restart);
      // the cancel it made then reached the previous watch, not this one.
      run_->CancelWatch();
      Log("Restarting process...");
      Kill();
      Log("Waiting 2 seconds before restart...");
      std::this_thread::sleep_for(timings_.restart_pause);
      Log("Restarting now...");
      // The old worker was killed and its watch cancelled, so its threads end by themselves.
      run_.reset();
      continue;
    }

    // Every line the worker wrote comes before the exit lines.
    run_->JoinOutput();
    const int code = ReportEnd(*run_->End());
    Log("Child process exited");
    if (!ExitRequested()) {
      PublishAppEvent({AppEventKind::kWorkerStopped, code, ""});
      Log("Waiting 10 seconds before exiting");
      std::this_thread::sleep_for(timings_.exit_delay);
    }
    return code;
  }
}

std::shared_ptr<WorkerProcess> Supervisor::CurrentWorker() const {
  MutexLock lock(&mu_);
  return worker_;
}

void Supervisor::Kill() {
  std::shared_ptr<WorkerProcess> worker = CurrentWorker();
  if (!worker) return;
  Status stopped = terminateCmd(worker.get(), timings_.flatpak_grace);
  if (!stopped.ok()) {
    const std::string_view lines[] = {"Error killing child process:", stopped.error().message};
    LogLines(lines);
  }
}

void Supervisor::KillForExit() {
  std::shared_ptr<WorkerProcess> worker;
  {
    MutexLock lock(&mu_);
    closing_ = true;
    worker = worker_;
  }
  // Outside the sandbox the worker dies at once and the caller ends the process right after
  // with its own status; the supervisor must not win that race with the killed worker's 255.
  // Inside, the worker gets its grace second, and a worker that ends in it decides the status.
  if (!worker || !worker->new_process_group()) ClaimExitForThisThread();
  Kill();
}

void Supervisor::Restart() {
  Log("Restart requested");
  cancelConfigWatch();
  MutexLock lock(&mu_);
  const std::uint64_t ticket = ++restart_requests_;
  cv_.notify_all();
  while (restarts_taken_ < ticket) cv_.wait(mu_);
}

bool Supervisor::IsWorkerRunning() const {
  std::shared_ptr<WorkerProcess> worker = CurrentWorker();
  return worker && !worker->ExitCollected();
}

Supervisor& ProcessSupervisor() {
  static Supervisor* supervisor = new Supervisor();
  return *supervisor;
}

void RunExe() { ExitProcess(ProcessSupervisor().Run()); }
void KillExe() { ProcessSupervisor().KillForExit(); }
void RestartProcess() { ProcessSupervisor().Restart(); }
bool IsWorkerRunning() { return ProcessSupervisor().IsWorkerRunning(); }

void MarkExitRequested() { exitRequested.store(1); }
bool ExitRequested() { return exitRequested.load() == 1; }

}  // namespace utils
