#include "utils/supervision/module_state.h"

#include <mutex>
#include <utility>

#include "utils/runtime/settings.h"
#include "utils/supervision/output_reader.h"
#include "utils/supervision/supervisor.h"

namespace utils {
namespace {

std::mutex listener_mu;
// Never destroyed: a worker's threads may report a change while the process exits.
std::function<void()>& Listener() {
  static auto* listener = new std::function<void()>();
  return *listener;
}

}  // namespace

void SetModuleStateListener(std::function<void()> listener) {
  std::lock_guard lock(listener_mu);
  Listener() = std::move(listener);
}

void NotifyModuleStateChanged() {
  std::lock_guard lock(listener_mu);
  if (Listener()) Listener()();
}

ModuleState ReadModuleState() {
  ModuleState state;
  state.running = IsWorkerRunning();
  state.connected = state.running && IsConnectedToServer.load();
  state.processing = IsModuleProcessing.load();
  state.shows_connection = Settings().ModuleName == "Keldo_Node";
  return state;
}

}  // namespace utils
