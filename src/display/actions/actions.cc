// The Exit sequence and the two opener actions of the tray menu and the window.

#include "display/actions/actions.h"

#include <functional>
#include <string>
#include <utility>

#include "utils/base/mutex.h"
#include "utils/runtime/log.h"
#include "utils/runtime/process_exit.h"
#include "utils/runtime/settings.h"
#include "utils/supervision/supervisor.h"

namespace display {
namespace {

utils::Mutex quit_mu;
std::function<void()>& QuitRequest() EXCLUSIVE_LOCKS_REQUIRED(quit_mu) {
  // Never destroyed: Exit may run on any thread while the process ends.
  static auto* quit = new std::function<void()>();
  return *quit;
}

}  // namespace

void SetTrayQuitRequest(std::function<void()> quit) {
  utils::MutexLock lock(&quit_mu);
  QuitRequest() = std::move(quit);
}

void ExitNode() {
  // Nothing on the way out may wait for standard output: nobody may be reading it.
  utils::StopWaitingForOutput();
  utils::Log("Exiting...");
  // Set before the worker is stopped, so the supervisor seeing its end skips the 10-second wait.
  utils::MarkExitRequested();
  utils::KillExe();
  std::function<void()> quit;
  {
    utils::MutexLock lock(&quit_mu);
    quit = QuitRequest();
  }
  if (quit) quit();
  // Nothing waits for the tray loop to wind down.
  utils::ExitProcess(0);
}

void openLogLocation() {
  const std::string& folder = utils::Settings().LogLocation;
  utils::Log("Opening logs folder: " + folder);
  OpenWithDesktop(folder);
}

void showWebLog() {
  OpenWithDesktop("http://localhost:" + std::to_string(utils::NodeLogPort.load()) + "/");
}

}  // namespace display
