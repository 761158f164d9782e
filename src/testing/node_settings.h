#pragma once
// The runtime settings of a node module whose data lives in a given folder, for tests and benches
// of code that reads the process-wide settings (the window, the menu, the config file):
//
//   <root>/configs/<module>_Config.json   the config file (ConfigsFolder, ModuleConfigPath)
//   <root>/configs/HideTrayWinOnStart.txt  the show-on-start marker (HideOnStartFile)
//   <root>/logs                            LogLocation
//
// NodeSettingsIn only computes them; NodeSettingsFolder owns a temporary folder, installs the
// settings and makes the configs folder. Threads: before any thread that reads the settings
// starts, as utils::SetSettings requires.

#include <string>

#include "testing/test_util.h"
#include "utils/runtime/settings.h"

namespace testkit {

utils::RuntimeSettings NodeSettingsIn(const std::string& root,
                                      const std::string& module = "Keldo_Node");

class NodeSettingsFolder {
 public:
  explicit NodeSettingsFolder(const std::string& module = "Keldo_Node");
  NodeSettingsFolder(const NodeSettingsFolder&) = delete;
  NodeSettingsFolder& operator=(const NodeSettingsFolder&) = delete;

  const std::string& root() const { return dir_.path(); }
  const utils::RuntimeSettings& settings() const { return utils::Settings(); }

 private:
  TempDir dir_;
};

}  // namespace testkit
