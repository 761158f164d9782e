#pragma once
// Process-wide runtime settings, derived once at start from the executable's name and place, the
// working directory, the environment and the module's config file (see paths.h).
//
// Thread-safety: Settings() is written once by ConfigurePaths before any other thread starts and
// only read afterwards. The two ports change later and are atomics.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// Which module the program serves. The module's name is compared in this one place; anything
// else asks for the kind. A name other than the two is served like the node module almost
// everywhere, but not quite (its Flatpak data root is the server's), hence a kind of its own.
enum class ModuleKind { kNode, kServer, kOther };
ModuleKind KindOfModule(std::string_view module_name);

inline constexpr std::int64_t kDefaultWebUIPort = 8265;
inline constexpr std::int64_t kDefaultNodeLogPort = 8267;

struct RuntimeSettings {
  std::string ExePath;
  std::string ModuleName;
  std::string LaunchBinaryName;
  bool IsTray = false;
  std::string ExeDir;
  std::string AppsDir;
  std::string RootDataPath;
  std::string NodeExePath;
  std::string IcoPath;
  std::string MainJsPath;
  bool IsProd = false;
  std::string LogLocation;
  std::string ConfigsFolder;
  std::string ModuleConfigPath;
  std::string HideOnStartFile;

  // Derived from ModuleName, so the two never disagree whoever filled the settings in.
  ModuleKind Kind() const { return KindOfModule(ModuleName); }
};

const RuntimeSettings& Settings();
// Replaces the settings; only before other threads start (ConfigurePaths, and tests).
void SetSettings(RuntimeSettings settings);

// Port of the module's web interface: getWebUIPort() at start, UpdateWebUIPort later.
extern std::atomic<std::int64_t> WebUIPort;
// Port of the tray program's web log page; moved up by the web log server past busy ports.
extern std::atomic<std::int64_t> NodeLogPort;

// The module's name as people read it: "Keldo_Node" -> "Keldo Node".
std::string DisplayName(std::string module_name);

// Set when the program is built.
extern const char* const AppVersion;

}  // namespace utils
