/*
 * Keeps one process-wide listener list behind a single mutex and reads the module's visible state
 * from the supervisor's and output reader's flags. Notifying holds that mutex through every
 * listener call, which is how removal waits for a call in progress.
 */
#include "utils/supervision/module_state.h"

#include <utility>
#include <vector>

#include "utils/base/mutex.h"
#include "utils/runtime/settings.h"
#include "utils/supervision/output_reader.h"
#include "utils/supervision/supervisor.h"

namespace utils {
namespace {

struct Listener {
  ModuleStateListenerId id;
  std::function<void()> call;
};

Mutex listener_mu;
ModuleStateListenerId last_listener_id GUARDED_BY(listener_mu) = 0;
// Never destroyed: a worker's threads may report a change while the process exits.
std::vector<Listener>& Listeners() EXCLUSIVE_LOCKS_REQUIRED(listener_mu) {
  static auto* listeners = new std::vector<Listener>();
  return *listeners;
}

}  // namespace

ModuleStateListenerId AddModuleStateListener(std::function<void()> listener) {
  MutexLock lock(&listener_mu);
  // Pre-incremented from 0, so the first id is 1 and 0 is never handed out.
  const ModuleStateListenerId id = ++last_listener_id;
  Listeners().push_back({id, std::move(listener)});
  return id;
}

void RemoveModuleStateListener(ModuleStateListenerId id) {
  MutexLock lock(&listener_mu);
  // An id that was never added or was already removed matches nothing and changes nothing.
  std::erase_if(Listeners(), [id](const Listener& l) { return l.id == id; });
}

void NotifyModuleStateChanged() {
  MutexLock lock(&listener_mu);
  for (const Listener& listener : Listeners()) listener.call();
}

ModuleState ReadModuleState() {
  ModuleState state;
  state.running = IsWorkerRunning();
  // A stale true flag from an ended worker reads as false here.
  state.connected = state.running && IsConnectedToServer.load();
  state.processing = IsModuleProcessing.load();
  state.shows_connection = Settings().Kind() == ModuleKind::kNode;
  return state;
}

}  // namespace utils
