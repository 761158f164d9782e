#pragma once
// The module's JSON config file in memory and on disk. Reading gives a ConfigMap; writing keeps
// the key order of the file on disk, puts new keys after it in byte-wise order, saves the previous
// text as a backup and writes two-space indented JSON. The store keeps no state between calls and
// takes no locks; callers use it from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/base/result.h"

namespace config {

// One path translator: a server path and the node path it maps to, written as
// {"server": ..., "node": ...} in that order.
struct PathTranslatorJSON {
  std::string Server;
  std::string Node;
  bool operator==(const PathTranslatorJSON&) const = default;
};

struct ConfigValue;
using ConfigList = std::vector<ConfigValue>;
using ConfigObject = std::map<std::string, ConfigValue>;  // nested objects: written sorted
using PathTranslatorList = std::vector<PathTranslatorJSON>;

// One value of the config. Numbers read from a file are doubles; integers come only from the
// editor and the field catalogues.
struct ConfigValue {
  using Variant = std::variant<std::nullptr_t, bool, double, std::int64_t, std::string, ConfigList,
                               ConfigObject, PathTranslatorList>;
  Variant value;

  ConfigValue() : value(nullptr) {}
  ConfigValue(std::nullptr_t) : value(nullptr) {}            // NOLINT
  ConfigValue(bool b) : value(b) {}                          // NOLINT
  ConfigValue(double d) : value(d) {}                        // NOLINT
  ConfigValue(std::int64_t i) : value(i) {}                  // NOLINT
  ConfigValue(int i) : value(std::int64_t{i}) {}             // NOLINT
  ConfigValue(std::string s) : value(std::move(s)) {}        // NOLINT
  ConfigValue(const char* s) : value(std::string(s)) {}      // NOLINT
  ConfigValue(ConfigList l) : value(std::move(l)) {}         // NOLINT
  ConfigValue(ConfigObject o) : value(std::move(o)) {}       // NOLINT
  ConfigValue(PathTranslatorList p) : value(std::move(p)) {}  // NOLINT

  template <typename T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }

  bool operator==(const ConfigValue&) const = default;
};

// The module config: key to value. Keys compare exactly; the order of keys lives only in the file.
using ConfigMap = std::map<std::string, ConfigValue>;

// Reads Settings().ModuleConfigPath. A missing file gives an empty map; other failures give
// "error reading config file: ..." or "error parsing config JSON: ...".
utils::Result<ConfigMap> ReadFullConfig();
// A read that also names the values it could not take exactly as the file holds them.
struct ConfigFileRead {
  ConfigMap values;
  // Top-level keys (as read) whose key or value holds bytes that are not valid UTF-8 (a Latin-1
  // byte, say) or an escape of an unpaired surrogate, read as U+FFFD: a save writes them back
  // so. Byte-wise order; empty for an exact read.
  std::vector<std::string> not_as_stored;
};

// ReadFullConfig / ReadConfigFile with that report; the same errors.
utils::Result<ConfigFileRead> ReadFullConfigWithReport();
utils::Result<ConfigFileRead> ReadConfigFileWithReport(const std::string& path);

// What a write did beyond writing, for the caller to tell the user.
struct WriteOutcome {
  // Where the previous file was kept because it could not be parsed; empty when it parsed.
  std::string kept_unreadable;
  // Where the previous file was kept because some of its text could not be read exactly, and
  // the keys concerned (ConfigFileRead::not_as_stored); empty otherwise.
  std::string kept_not_as_stored;
  std::vector<std::string> not_as_stored;
};

// Writes `config` to Settings().ModuleConfigPath (backup, kept key order, indentation). A file
// there that cannot be parsed (a byte-order mark, a NUL, broken JSON) is first kept as
// "<path>.unreadable-<UTC time>" (a name no later write takes over; its bytes and permission
// bits unchanged), since the new text cannot carry what the form never saw; if that copy
// cannot be made, nothing is written. A file that parses but holds text read inexactly (see
// ConfigFileRead) is kept the same way, as "<path>.invalid-text-<UTC time>", since the new text
// carries U+FFFD where it held other bytes.
// A file that exists but cannot be read, or could not be written in place (another user's file
// in the user's folder, mode 000), is never replaced: the save fails with "error writing config
// file: cannot read <path> (Permission denied); it was left as it is" (or "cannot write <path>
// in place"), and nothing is written, the backup included.
// Errors: "error marshaling config: ...", "error creating configs directory: ...", "error
// writing config file: ...", "error keeping unreadable config file: ...", "error keeping config
// file with invalid text: ...".
utils::Status WriteConfig(const ConfigMap& config, WriteOutcome* outcome = nullptr);

// The same, for an explicit file and configs folder (tests, tools).
utils::Result<ConfigMap> ReadConfigFile(const std::string& path);
utils::Status WriteConfigFile(const std::string& path, const std::string& configs_folder,
                              const ConfigMap& config, WriteOutcome* outcome = nullptr);

}  // namespace config
