/*
 * Keeps the one process-wide settings object, the two port atomics and the build's version string,
 * and maps module names to their kind and display form; Settings() and SetSettings both reach the
 * same heap object through Mutable().
 */
#include "utils/runtime/settings.h"

#include <algorithm>
#include <utility>

#ifndef KELDO_APP_VERSION
#error "KELDO_APP_VERSION must be defined by the build"
#endif

namespace utils {
namespace {
RuntimeSettings& Mutable() {
  // Never destroyed: other threads may read settings while the process exits.
  static RuntimeSettings* settings = new RuntimeSettings();
  return *settings;
}
}  // namespace

const RuntimeSettings& Settings() { return Mutable(); }
void SetSettings(RuntimeSettings settings) { Mutable() = std::move(settings); }

std::atomic<std::int64_t> WebUIPort{kDefaultWebUIPort};
std::atomic<std::int64_t> NodeLogPort{kDefaultNodeLogPort};
const char* const AppVersion = KELDO_APP_VERSION;

ModuleKind KindOfModule(std::string_view module_name) {
  if (module_name == "Keldo_Node") return ModuleKind::kNode;
  if (module_name == "Keldo_Server") return ModuleKind::kServer;
  return ModuleKind::kOther;
}

std::string DisplayName(std::string module_name) {
  // Every underscore becomes a space, one for one, so "A__B" gives "A  B".
  std::replace(module_name.begin(), module_name.end(), '_', ' ');
  return module_name;
}

}  // namespace utils
