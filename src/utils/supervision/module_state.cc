#include "utils/supervision/module_state.h"

#include <utility>

#include "utils/base/mutex.h"
#include "utils/runtime/settings.h"
#include "utils/supervision/output_reader.h"
#include "utils/supervision/supervisor.h"

namespace utils {
namespace {

Mutex listener_mu;
// Never destroyed: a worker's threads may report a change while the process exits.
std::function<void()>& Listener() EXCLUSIVE_LOCKS_REQUIRED(listener_mu) {
  static auto* listener = new std::function<void()>();
  return *listener;
}

}  // namespace

void SetModuleStateListener(std::function<void()> listener) {
  MutexLock lock(&listener_mu);
  Listener() = std::move(listener);
}

void NotifyModuleStateChanged() {
  MutexLock lock(&listener_mu);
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
