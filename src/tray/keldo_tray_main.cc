// The tray program: supervises the module's worker like the launcher and, in tray mode, serves
// the window log on a local web page and shows the tray icon with its menu. Takes no arguments;
// the executable's own name selects the module and the mode.

#include <string>
#include <thread>

#include "display/window_link/window_host.h"
#include "tray/instance_check.h"
#include "tray/tray_app.h"
#include "tray/web_log_server.h"
#include "utils/runtime/app_events.h"
#include "utils/runtime/log.h"
#include "utils/runtime/process_exit.h"
#include "utils/runtime/settings.h"
#include "utils/supervision/startup.h"
#include "utils/supervision/supervisor.h"
#include "utils/base/thread_start.h"

int main() {
  utils::PrepareProgram();
  if (!utils::Settings().IsTray) {
    utils::StartSupervisor();
    utils::WaitForSupervisorAndExit();
  }
  // The window program this tray will run, whatever a package upgrade renames over it later:
  // the two always speak the same wire.
  display::HoldWindowProgram();
  // Before the worker starts: a second tray for the same module and data root only shows the
  // first one's window, so two workers never share one config file and data folder.
  const auto instance = tray::EnsureSingleInstance();
  // The tray turns the supervisor's events into desktop notifications once it is up.
  utils::ExpectAppEventListener(true);
  utils::StartSupervisor();

  // Both live until the process ends; every way out goes through ExitProcess.
  tray::WebLogServer web_log;
  utils::Result<std::thread> web_log_thread =
      utils::StartThread("web log", [&web_log] {
        utils::ExitIfNotStarted("web log server", web_log.server());
      });
  if (!web_log_thread) {
    utils::StopWaitingForOutput();  // an exit path: it must not wait on a stalled output
    utils::ExitIfNotStarted("web log server", web_log_thread.error());
  }

  if (utils::Status tray = tray::SysTray(); !tray) {
    // Without a session bus there is no tray, but the worker and the web log still serve.
    utils::Log("Running without a tray icon: " + tray.error().message);
    utils::ExpectAppEventListener(false);
    utils::WaitForSupervisorAndExit();
  }
  // The tray loop quit because an icon could not be loaded.
  utils::StopWaitingForOutput();
  utils::KillExe();
  utils::ExitProcess(0);
}
