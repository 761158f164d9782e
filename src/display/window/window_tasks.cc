/*
 * PrepareForm runs before a frame and CarryOut after it. CarryOut applies the frame's intents in
 * this order: the tab, the folder openers, the save (with an optional restart), then exit. The
 * openers and the restart run as tasks of the caller's TaskGroup, and Started turns a task that
 * could not start into a log line and a red status line.
 */
#include "display/window/window_tasks.h"

#include <errno.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "utils/runtime/log.h"

namespace display {

bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;  // only for the wait: nothing is guarded
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate never holds, so spurious wake-ups keep waiting; only the timeout or a stop
  // request ends the wait.
  return !wake.wait_for(lock, stop, pause, [] { return false; });
}

bool ConfigPresent(const std::string& path) {
  struct stat st;
  // Any stat failure other than ENOENT, such as a permission error, still counts as present; only
  // a file that is definitely missing reads as absent.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void PrepareForm(const WindowFrameInputs& inputs, ConfigFormState& form) {
  // This is called every frame but fills the form only once, and only after the config is ready.
  if (inputs.config_ready && !form.initialized) InitConfigForm(form, inputs.config);
}

namespace {

void Started(ConfigFormState& form, const char* what, const utils::Status& started) {
  if (started) return;
  utils::Log(std::string("Error starting ") + what + ": " + started.error().message);
  form.SetStatus({"Error: " + started.error().message, DangerColor});
}

void StartRestartTask(const WindowActions& actions, ConfigFormState& form) {
  Started(form, "restart",
          actions.tasks->Start("restart", [restart = actions.restart.restart,
                                           pause = actions.restart.pause,
                                           &form](std::stop_token stop) {
            restart();
            if (SleepUnlessStopped(stop, pause)) form.SetStatus({"Restarted", kStatusGreen});
          }));
}

void Open(const WindowActions& actions, ConfigFormState& form, const std::string& target) {
  Started(form, "opener",
          actions.tasks->Start("opener", [open = actions.open, target] { open(target); }));
}

}  // namespace

void CarryOut(const WindowIntents& intents, WindowFrameInputs& inputs, ConfigFormState& form,
              const WindowActions& actions) {
  if (intents.tab) inputs.tab = *intents.tab;
  if (intents.open_logs_folder) {
    utils::Log("Opening logs folder: " + inputs.log_location);
    Open(actions, form, inputs.log_location);
  }
  if (intents.open_configs_folder) {
    utils::Log("Opening configs folder: " + inputs.config.folder);
    Open(actions, form, inputs.config.folder);
  }
  if (intents.save || intents.save_and_restart) {
    const utils::Status saved = SaveConfig(form, inputs.config);
    // The check runs again even after a failed save, since a partial write may have created the
    // file.
    inputs.config_present = ConfigPresent(inputs.config.path);
    if (saved && intents.save_and_restart) {
      form.SetStatus({"Config saved, restarting...", kStatusRestarting});
      StartRestartTask(actions, form);
    }
  }
  // Exit comes last, so the frame's other intents are carried out first.
  if (intents.exit) actions.exit();
}

}  // namespace display
