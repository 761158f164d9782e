#include "utils/supervision/module_state.h"

#include "utils/runtime/settings.h"
#include "utils/supervision/output_reader.h"
#include "utils/supervision/supervisor.h"

namespace utils {

ModuleState ReadModuleState() {
  ModuleState state;
  state.running = IsWorkerRunning();
  state.connected = state.running && IsConnectedToServer.load();
  state.processing = IsModuleProcessing.load();
  state.shows_connection = Settings().ModuleName == "Keldo_Node";
  return state;
}

}  // namespace utils
