/*
 * Derives a module's config file, show-on-start marker and log paths from one root, and installs
 * them process-wide over a temporary folder.
 */
#include "testing/node_settings.h"

#include <filesystem>

namespace testkit {

utils::RuntimeSettings NodeSettingsIn(const std::string& root, const std::string& module) {
  utils::RuntimeSettings s;
  s.ModuleName = module;
  s.ConfigsFolder = root + "/configs";
  s.ModuleConfigPath = s.ConfigsFolder + "/" + module + "_Config.json";
  s.HideOnStartFile = s.ConfigsFolder + "/HideTrayWinOnStart.txt";
  s.LogLocation = root + "/logs";
  return s;
}

NodeSettingsFolder::NodeSettingsFolder(const std::string& module) {
  utils::SetSettings(NodeSettingsIn(dir_.path(), module));
  std::error_code ec;
  // Only the configs folder is created, and a failure is ignored; logs is not created.
  std::filesystem::create_directories(utils::Settings().ConfigsFolder, ec);
}

}  // namespace testkit
