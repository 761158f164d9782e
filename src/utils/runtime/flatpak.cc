/*
 * Decides whether the process runs in a Flatpak sandbox and finds its data root there. The short
 * overloads read the live process environment and the real info file, while the longer ones take
 * both as arguments so that tests can supply their own.
 */
#include "utils/runtime/flatpak.h"

#include <sys/stat.h>

#include "utils/base/path_ops.h"
#include "utils/base/text.h"
#include "utils/runtime/settings.h"

namespace utils {

bool IsFlatpak() { return IsFlatpak(ProcessEnvironment(), "/.flatpak-info"); }

bool IsFlatpak(const Environment& env, const std::string& info_file) {
  if (std::optional<std::string> marker = LookupEnv(env, "KELDO_FLATPAK")) {
    const std::string lowered = AsciiLowered(*marker);
    // Any other value, such as "0", does not rule the sandbox out: the info file test still
    // decides.
    if (lowered == "1" || lowered == "true") return true;
  }
  struct stat st;
  return ::stat(info_file.c_str(), &st) == 0;
}

std::string flatpakDataHome(const Environment& env) {
  std::optional<std::string> xdg = LookupEnv(env, "XDG_DATA_HOME");
  if (xdg && !xdg->empty()) return *xdg;
  std::optional<std::string> home = LookupEnv(env, "HOME");
  if (!home || home->empty()) return {};
  return JoinPath({*home, ".local", "share"});
}

std::string FlatpakRootDataPath(std::string_view module_name) {
  return FlatpakRootDataPath(module_name, ProcessEnvironment());
}

std::string FlatpakRootDataPath(std::string_view module_name, const Environment& env) {
  const std::string data_home = flatpakDataHome(env);
  if (data_home.empty()) return {};
  // For example, data home /x/data gives /x/data/keldo/node.
  if (KindOfModule(module_name) == ModuleKind::kNode) return JoinPath({data_home, "keldo", "node"});
  return JoinPath({data_home, "keldo"});
}

}  // namespace utils
