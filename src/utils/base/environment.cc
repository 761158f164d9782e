/*
 * Copies the process environment into a list of "NAME=value" strings, finds an entry's name or a
 * name's value in such a list, and compares a name with an ASCII key under case folding that also
 * accepts two multi-byte letters.
 */
#include "utils/base/environment.h"

#include <unistd.h>

#include "utils/base/text.h"

namespace utils {

Environment ProcessEnvironment() {
  Environment env;
  // The loop stops at a null environ as well as at the list's terminating null entry.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::optional<std::string_view> EnvName(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return entry.substr(0, eq);
}

std::optional<std::string> LookupEnv(const Environment& env, std::string_view name) {
  for (const std::string& entry : env) {
    // The "=" must come right after `name`, so "HOME" does not match "HOMEDIR=x", where entry[4]
    // is 'D'.
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool EqualFoldName(std::string_view name, std::string_view key) {
  std::size_t i = 0;
  for (char k : key) {
    if (i >= name.size()) return false;
    const char lower_k = AsciiLower(k);
    // An ASCII byte matches one key letter in either case; a non-ASCII byte matches only as the
    // start of the long-s or Kelvin sequence, when the key letter is 's' or 'k'.
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      if (AsciiLower(name[i]) != lower_k) return false;
      ++i;
    } else if (lower_k == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lower_k == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  // All of `name` must be used up, so "PATHX" against the key "PATH" stops at i=4 of 5 and gives
  // false.
  return i == name.size();
}

}  // namespace utils
