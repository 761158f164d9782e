#pragma once
// Deriving the runtime settings (settings.h) from the executable's name and place, the working
// directory, the environment and the module's config file; folder creation.
//
// Threads: ConfigurePaths runs once on the main thread before any other thread starts; the other
// functions may be called from any thread.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "utils/base/result.h"

namespace utils {

// The file name of the source-folder marker: the tray program's entry source file. A working
// directory holding it is a development checkout and becomes ExeDir.
inline constexpr std::string_view kSourceFolderMarker = "keldo_tray_main.cc";

// Sets every runtime setting and logs them, or logs why not and ends the process with status 1.
void ConfigurePaths();

// What the executable's file name selects. The name less everything from the first ".exe" is
// the launch binary name; less everything from the first "_Tray" it is the module name, and the
// presence of "_Tray" selects tray mode.
struct ModuleNames {
  std::string module_name;
  std::string launch_binary_name;
  bool is_tray = false;
};
ModuleNames DeriveModuleNames(std::string_view exe_path);

// "be" for Keldo_Server exactly, "node" for every other module.
std::string_view ModuleFolder(std::string_view module_name);

// Creates `folder` and its missing parents with `mode` (before the umask); no error when it
// exists as a folder, whatever its mode. Logs nothing.
Status EnsureFolder(const std::string& folder, mode_t mode = 0755);

}  // namespace utils
