#pragma once
// The worker's environment, built afresh from the process environment before every worker start:
// NODE_OPTIONS filtered, the Flatpak facts added inside the sandbox, executedByTray appended.
// Pure list transformations (childEnv() without arguments reads the process's own); callable
// from any thread.

#include <string>
#include <string_view>

#include "utils/base/environment.h"

namespace utils {

// `opts` split at runs of white space (ASCII and Unicode), without "--disable-asserts" and
// "--disable-asserts=..." fields, joined with single spaces.
std::string filterNodeOptions(std::string_view opts);

// `env` without any NODE_OPTIONS entry (name in any case); the last one's value, filtered, is
// appended as "NODE_OPTIONS=..." unless it is empty.
Environment sanitizedEnv(const Environment& env);

// `env` with the first entry named `key` (any case) replaced in place by "key=value", or the
// entry appended when none matches.
Environment withEnvValue(Environment env, std::string_view key, std::string_view value);

// sanitizedEnv; inside Flatpak KELDO_FLATPAK=true, rootDataPath=<root_data_path> and
// enableAutoUpdater=false; then "executedByTray=true" appended.
Environment childEnv(const Environment& env, bool flatpak, std::string_view root_data_path);
// childEnv of the process environment, IsFlatpak() and Settings().RootDataPath.
Environment childEnv();

// What reaches the process: of entries with the same name (compared exactly) only the last
// survives, and the survivors keep their order. Entries without "=" pass unchanged.
Environment CollapseDuplicateNames(const Environment& env);

}  // namespace utils
