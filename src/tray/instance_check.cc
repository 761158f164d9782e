#include "tray/instance_check.h"

#include "display/tray_menu.h"
#include "display/window/window.h"
#include "utils/supervision/startup.h"
#include "utils/runtime/log.h"
#include "utils/runtime/process_exit.h"
#include "utils/runtime/settings.h"
#include "utils/base/task_group.h"

namespace tray {

std::unique_ptr<SingleInstance> EnsureSingleInstance() {
  const utils::RuntimeSettings& settings = utils::Settings();
  // Windows are opened on short tasks of their own, as the menu does; never destroyed, since the
  // process always ends through ExitProcess.
  static auto* window_tasks = new utils::TaskGroup();
  auto claimed = SingleInstance::Claim(
      settings.ModuleName, settings.RootDataPath,
      [] {
        utils::ExitIfNotStarted("window",
                                window_tasks->Start("window", [] { display::showWindow(); }));
      });

  if (claimed.outcome == SingleInstance::Outcome::kAlreadyRunning) {
    std::string line = settings.LaunchBinaryName + " is already running for " +
                       settings.RootDataPath + "; showing its window instead";
    if (!claimed.detail.empty()) line += " (" + claimed.detail + ")";
    utils::Log(line);
    utils::ExitProcess(0);
  }
  return std::move(claimed.owner);
}

}  // namespace tray
