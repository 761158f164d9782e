#pragma once
// The Flatpak sandbox test and the sandbox's data root. Nothing is cached: every call reads the
// environment and the file system anew. Callable from any thread.

#include <string>
#include <string_view>

#include "utils/base/environment.h"

namespace utils {

// Marks a sandbox run: KELDO_FLATPAK lower-cased is exactly "1" or "true", or /.flatpak-info
// exists.
bool IsFlatpak();
bool IsFlatpak(const Environment& env, const std::string& info_file);

// XDG_DATA_HOME when set and not empty (unchanged), else HOME/.local/share, else empty.
std::string flatpakDataHome(const Environment& env);

// The data root inside the sandbox: <data home>/keldo/node for Keldo_Node, <data home>/keldo
// for any other module; empty when no data home is known.
std::string FlatpakRootDataPath(std::string_view module_name);
std::string FlatpakRootDataPath(std::string_view module_name, const Environment& env);

}  // namespace utils
