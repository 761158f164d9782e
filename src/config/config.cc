#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "config/json_read.h"
#include "config/json_write.h"
#include "utils/base/file_ops.h"
#include "utils/base/json_text.h"
#include "utils/runtime/log.h"
#include "utils/runtime/paths.h"
#include "utils/runtime/settings.h"

namespace config {

namespace {

utils::Error Wrap(const std::string& what, const utils::Error& error) {
  return utils::Error{what + ": " + error.message, error.sys_errno};
}

}  // namespace

utils::Result<ConfigMap> ReadConfigFile(const std::string& path) {
  utils::Result<std::string> bytes = utils::ReadWholeFile(path, utils::kMaxConfigFileBytes);
  if (!bytes) {
    if (bytes.error().sys_errno == ENOENT) return ConfigMap{};
    return Wrap("error reading config file", bytes.error());
  }
  utils::Result<ConfigMap> map = ParseConfigJSON(*bytes);
  if (!map) return Wrap("error parsing config JSON", map.error());
  return map;
}

utils::Status WriteConfigFile(const std::string& path, const std::string& configs_folder,
                              const ConfigMap& config) {
  struct stat old_stat;
  const bool exists = ::stat(path.c_str(), &old_stat) == 0;
  // Only a regular file is read or replaced. Anything else at the path (a link to a device or a
  // FIFO, a FIFO itself) is refused before anything is written: reading a FIFO would wait for a
  // writer, and replacing a device would put the secrets in a file with the device's mode.
  if (exists && !S_ISREG(old_stat.st_mode)) {
    return Wrap("error writing config file", utils::NotRegularFileError("write " + path, old_stat));
  }
  std::optional<std::string> old_text;
  if (exists) {
    utils::Result<std::string> bytes = utils::ReadWholeFile(path, utils::kMaxConfigFileBytes);
    if (bytes) {
      old_text = std::move(*bytes);
      // The backup holds the same secrets as the file, so it takes the file's permission bits
      // rather than a fixed, possibly wider mode. A failed backup does not stop the save.
      const std::string backup_path = path + ".backup";
      if (utils::ReplaceFileAtomically(backup_path, *old_text, &old_stat)) {
        utils::Log("Created config backup: " + backup_path);
      }
    } else if (const int err = bytes.error().sys_errno;
               err == EFBIG || err == ENODEV || err == EISDIR) {
      // A file too large to read, or one swapped for something else meanwhile, cannot be backed
      // up: replacing it would lose it.
      return Wrap("error writing config file", bytes.error());
    }
  }

  const std::vector<std::string> order =
      old_text ? extractJSONKeyOrder(*old_text) : std::vector<std::string>{};
  utils::Result<std::string> text = marshalConfigWithOrder(config, order);
  if (!text) return Wrap("error marshaling config", text.error());

  if (utils::Status s = utils::EnsureFolder(configs_folder); !s) {
    return Wrap("error creating configs directory", s.error());
  }

  // A config path that is a link (for example into a dotfiles folder) stays a link: the new text
  // replaces the file it points to.
  utils::Result<std::string> target = utils::ResolveSymlinks(path);
  if (!target) return Wrap("error writing config file", target.error());
  // A file the store creates itself holds secrets too: 0600, not world-readable.
  if (utils::Status s = utils::ReplaceFileAtomically(*target, *text, exists ? &old_stat : nullptr);
      !s) {
    return Wrap("error writing config file", s.error());
  }
  utils::Log("Config saved to: " + path);
  return utils::Status::Ok();
}

utils::Result<ConfigMap> ReadFullConfig() {
  return ReadConfigFile(utils::Settings().ModuleConfigPath);
}

utils::Status WriteConfig(const ConfigMap& config) {
  const utils::RuntimeSettings& settings = utils::Settings();
  return WriteConfigFile(settings.ModuleConfigPath, settings.ConfigsFolder, config);
}

}  // namespace config
