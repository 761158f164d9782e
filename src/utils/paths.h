#pragma once
// Deriving the runtime settings (settings.h) from the executable's name and place, the working
// directory, the environment and the module's config file; the Flatpak sandbox test; folder
// creation. All functions are safe to call from any thread unless noted.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

// Sets every runtime setting and logs them, or logs why not and ends the process with status 1.
// Called once by each program's entry before any other thread starts.
void ConfigurePaths();

// Creates `folder` and its missing parents with mode 0755; no error when it exists.
Status EnsureFolder(const std::string& folder);

// The sandbox test, asked anew at every call: KELDO_FLATPAK is "1" or "true" (any case), or
// /.flatpak-info exists.
bool IsFlatpak();
// XDG_DATA_HOME, else HOME/.local/share, else empty.
std::string flatpakDataHome();
// The data root inside the sandbox for a module, or empty when no data folder is known.
std::string FlatpakRootDataPath(std::string_view module_name);

// The web UI port from the module's config file at `config_path`; 8265 whenever it cannot be
// read or used.
std::int64_t getWebUIPort(const std::string& config_path);
std::int64_t getWebUIPort();  // from Settings().ModuleConfigPath
// Tray program: WebUIPort = getWebUIPort(), logged as "Updated WebUIPort to: <port>".
void UpdateWebUIPort();

// Lexical path operations. JoinPath puts "/" between the non-empty elements and cleans the
// result; CleanPath collapses "//", drops ".", resolves ".." lexically and trims a trailing "/";
// ParentDir is the path without its last element ("/" directly under the root, "." for a bare
// name).
std::string JoinPath(std::initializer_list<std::string_view> elements);
std::string CleanPath(std::string_view path);
std::string ParentDir(std::string_view path);

}  // namespace utils
