#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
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

// The error of a save refused before anything was written: "error writing config file: cannot
// read <path> (Permission denied); it was left as it is".
utils::Error LeftAsItIs(const std::string& what, const std::string& path, int err) {
  return utils::Error{"error writing config file: " + what + " " + path + " (" +
                          utils::ErrnoText(err) + "); it was left as it is",
                      err};
}

// Copies a config file that a save cannot carry over whole to a new file beside it,
// "<path>.<why>-<UTC time>", with "-2", "-3"... when that name is taken: the file is created exclusively, so no
// earlier copy is ever replaced. The copy keeps the original's permission bits (it may hold
// secrets) and is synced before the original is replaced.
utils::Result<std::string> KeepOriginal(const std::string& path, const char* why,
                                        std::string_view bytes, const struct stat& like) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + "." + why + "-" + stamp;
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          like.st_mode & 0777);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return utils::SysError("create " + name, errno);
    }
    utils::Status written = utils::WriteAll(fd, bytes, name);
    if (written && ::fsync(fd) != 0) written = utils::SysError("sync " + name, errno);
    if (::close(fd) != 0 && written) written = utils::SysError("close " + name, errno);
    if (!written) {
      ::unlink(name.c_str());
      return written.error();
    }
    return name;
  }
  return utils::Error{"no free name for " + base};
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
                              const ConfigMap& config, WriteOutcome* outcome) {
  struct stat old_stat;
  const bool exists = ::stat(path.c_str(), &old_stat) == 0;
  // Only a regular file is read or replaced. Anything else at the path (a link to a device or a
  // FIFO, a FIFO itself) is refused before anything is written: reading a FIFO would wait for a
  // writer, and replacing a device would put the secrets in a file with the device's mode.
  if (exists && !S_ISREG(old_stat.st_mode)) {
    return Wrap("error writing config file", utils::NotRegularFileError("write " + path, old_stat));
  }
  // A config path that is a link (for example into a dotfiles folder) stays a link: the new text
  // replaces the file it points to.
  utils::Result<std::string> target = utils::ResolveSymlinks(path);
  if (!target) return Wrap("error writing config file", target.error());

  std::optional<std::string> old_text;
  if (exists) {
    utils::Result<std::string> bytes = utils::ReadWholeFile(path, utils::kMaxConfigFileBytes);
    if (!bytes) {
      const int err = bytes.error().sys_errno;
      if (err == EFBIG || err == ENODEV || err == EISDIR) {
        // A file too large to read, or one swapped for something else meanwhile, cannot be
        // backed up: replacing it would lose it.
        return Wrap("error writing config file", bytes.error());
      }
      // Any other reason (another user's file, mode 000): what it holds beyond the form's fields
      // (keys, secrets) would be lost by the rename. A file gone meanwhile is simply created.
      if (err != ENOENT) return LeftAsItIs("cannot read", path, err);
    } else {
      // The rename would succeed where writing the file in place is refused (another user's
      // file in our folder): it would take over a file that is not ours to change.
      if (::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) {
        return LeftAsItIs("cannot write", path + " in place", errno);
      }
      old_text = std::move(*bytes);
      // The backup holds the same secrets as the file, so it takes the file's permission bits
      // rather than a fixed, possibly wider mode. A failed backup does not stop the save.
      const std::string backup_path = path + ".backup";
      if (utils::ReplaceFileAtomically(backup_path, *old_text, &old_stat)) {
        utils::Log("Created config backup: " + backup_path);
      }
    }
  }

  // An empty file has nothing to lose.
  if (old_text && !old_text->empty() && !ParseConfigJSON(*old_text)) {
    utils::Result<std::string> kept = KeepOriginal(path, "unreadable", *old_text, old_stat);
    if (!kept) return Wrap("error keeping unreadable config file", kept.error());
    utils::Log("The config file could not be parsed; it was kept as: " + *kept);
    if (outcome != nullptr) outcome->kept_unreadable = *kept;
  } else if (old_text) {
    if (std::vector<std::string> keys = KeysNotAsStored(*old_text); !keys.empty()) {
      utils::Result<std::string> kept = KeepOriginal(path, "invalid-text", *old_text, old_stat);
      if (!kept) return Wrap("error keeping config file with invalid text", kept.error());
      std::string names;
      for (const std::string& key : keys) names += (names.empty() ? "" : ", ") + key;
      utils::Log("The config file holds text that is not valid UTF-8 (" + names +
                 "); it was kept as: " + *kept);
      if (outcome != nullptr) {
        outcome->kept_not_as_stored = *kept;
        outcome->not_as_stored = std::move(keys);
      }
    }
  }

  const std::vector<std::string> order =
      old_text ? extractJSONKeyOrder(*old_text) : std::vector<std::string>{};
  utils::Result<std::string> text = marshalConfigWithOrder(config, order);
  if (!text) return Wrap("error marshaling config", text.error());

  if (utils::Status s = utils::EnsureFolder(configs_folder); !s) {
    return Wrap("error creating configs directory", s.error());
  }

  // A file the store creates itself holds secrets too: 0600, not world-readable.
  if (utils::Status s = utils::ReplaceFileAtomically(*target, *text, exists ? &old_stat : nullptr);
      !s) {
    return Wrap("error writing config file", s.error());
  }
  utils::Log("Config saved to: " + path);
  return utils::Status::Ok();
}

utils::Result<ConfigFileRead> ReadConfigFileWithReport(const std::string& path) {
  utils::Result<std::string> bytes = utils::ReadWholeFile(path, utils::kMaxConfigFileBytes);
  if (!bytes) {
    if (bytes.error().sys_errno == ENOENT) return ConfigFileRead{};
    return Wrap("error reading config file", bytes.error());
  }
  utils::Result<ConfigMap> map = ParseConfigJSON(*bytes);
  if (!map) return Wrap("error parsing config JSON", map.error());
  return ConfigFileRead{std::move(*map), KeysNotAsStored(*bytes)};
}

utils::Result<ConfigFileRead> ReadFullConfigWithReport() {
  return ReadConfigFileWithReport(utils::Settings().ModuleConfigPath);
}

utils::Result<ConfigMap> ReadFullConfig() {
  return ReadConfigFile(utils::Settings().ModuleConfigPath);
}

utils::Status WriteConfig(const ConfigMap& config, WriteOutcome* outcome) {
  const utils::RuntimeSettings& settings = utils::Settings();
  return WriteConfigFile(settings.ModuleConfigPath, settings.ConfigsFolder, config, outcome);
}

}  // namespace config
