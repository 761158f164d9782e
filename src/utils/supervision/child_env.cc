/*
 * Builds the worker's environment from lists of NAME=value strings. sanitizedEnv takes every
 * NODE_OPTIONS entry out and re-adds the last one's value, filtered by filterNodeOptions, at the
 * end. withEnvValue overwrites or appends a single entry, and childEnv chains these steps before
 * appending executedByTray=true. Names in those steps compare with EqualFoldName, while
 * CollapseDuplicateNames compares names exactly and keeps only the last entry of each name.
 */
#include "utils/supervision/child_env.h"

#include <unordered_set>

#include "utils/runtime/flatpak.h"
#include "utils/runtime/settings.h"

namespace utils {
namespace {

// Length of the white-space character at s[i], or 0 when there is none. White space is what
// Unicode calls so: ASCII blanks, NEL, NO-BREAK SPACE and the wider spaces. Bytes that are not
// valid UTF-8 are not white space.
std::size_t SpaceLength(std::string_view s, std::size_t i) {
  // b(k) reads the byte k places past i, or 0 past the end, so a multi-byte sequence cut short by
  // the end of the string never matches.
  const auto b = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  // Each case checks the whole UTF-8 encoding. For example, NO-BREAK SPACE is C2 A0, so in
  // "--a\xC2\xA0--b" the C2 byte yields length 2 and both bytes are skipped together.
  switch (b(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    case 0xE2:
      if (b(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        const unsigned c = b(2);
        return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
      }
      return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

// The match is exact and case-sensitive, so "--disable-assertsX" and "--Disable-Asserts" are kept.
bool Dropped(std::string_view field) {
  return field == "--disable-asserts" || field.starts_with("--disable-asserts=");
}

}  // namespace

std::string filterNodeOptions(std::string_view opts) {
  std::string out;
  std::size_t i = 0;
  while (i < opts.size()) {
    // A run of white space of any length is skipped here, so empty fields never form.
    if (std::size_t len = SpaceLength(opts, i); len > 0) {
      i += len;
      continue;
    }
    const std::size_t start = i;
    while (i < opts.size() && SpaceLength(opts, i) == 0) ++i;
    const std::string_view field = opts.substr(start, i - start);
    // A dropped field adds no separator, so no double space is left behind: "--a --disable-asserts
    // --b" becomes "--a --b".
    if (Dropped(field)) continue;
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

Environment sanitizedEnv(const Environment& env) {
  Environment out;
  out.reserve(env.size() + 1);
  std::string node_options;
  for (const std::string& entry : env) {
    std::optional<std::string_view> name = EnvName(entry);
    if (name && EqualFoldName(*name, "NODE_OPTIONS")) {
      // The value is everything after the first "=", so "NODE_OPTIONS=--title=a=b" keeps
      // "--title=a=b". Each later entry overwrites the value taken so far, even when its own value
      // is empty.
      node_options = entry.substr(name->size() + 1);
      continue;
    }
    out.push_back(entry);
  }
  // An empty value, or one the filter reduces to nothing, leaves no NODE_OPTIONS at all; when one
  // is written, the name is upper-case whatever spelling came in.
  if (!node_options.empty()) {
    std::string filtered = filterNodeOptions(node_options);
    if (!filtered.empty()) out.push_back("NODE_OPTIONS=" + filtered);
  }
  return out;
}

Environment withEnvValue(Environment env, std::string_view key, std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  for (std::string& existing : env) {
    std::optional<std::string_view> name = EnvName(existing);
    if (name && EqualFoldName(*name, key)) {
      // Only the first match is replaced; later entries with the same name stay, and the new entry
      // uses the spelling of `key`.
      existing = std::move(entry);
      return env;
    }
  }
  env.push_back(std::move(entry));
  return env;
}

Environment childEnv(const Environment& env, bool flatpak, std::string_view root_data_path) {
  Environment out = sanitizedEnv(env);
  if (flatpak) {
    out = withEnvValue(std::move(out), "KELDO_FLATPAK", "true");
    out = withEnvValue(std::move(out), "rootDataPath", root_data_path);
    out = withEnvValue(std::move(out), "enableAutoUpdater", "false");
  }
  // Appended rather than set: an inherited executedByTray stays earlier in the list, and this
  // later entry wins once duplicates collapse.
  out.push_back("executedByTray=true");
  return out;
}

Environment childEnv() {
  return childEnv(ProcessEnvironment(), IsFlatpak(), Settings().RootDataPath);
}

Environment CollapseDuplicateNames(const Environment& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(env.size(), true);
  // Walking from the end makes the first sighting of each name its last occurrence; `seen` holds
  // views into `env`, which outlives the set.
  for (std::size_t i = env.size(); i-- > 0;) {
    std::optional<std::string_view> name = EnvName(env[i]);
    // Entries without "=" have no name and are always kept.
    if (name && !seen.insert(*name).second) keep[i] = false;
  }
  Environment out;
  out.reserve(env.size());
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (keep[i]) out.push_back(env[i]);
  }
  return out;
}

}  // namespace utils
