#include "tray/instance_check.h"

#include "display/window_link/window_host.h"
#include "utils/runtime/log.h"
#include "utils/runtime/process_exit.h"
#include "utils/runtime/settings.h"

namespace tray {

std::unique_ptr<SingleInstance> EnsureSingleInstance() {
  const utils::RuntimeSettings& settings = utils::Settings();
  // A second start shows the window, as a click on the icon does (it returns at once).
  auto claimed = SingleInstance::Claim(settings.ModuleName, settings.RootDataPath,
                                       [] { display::OpenWindow(display::kLastTab); });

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
