#pragma once
// Environment lists: ordered "NAME=value" texts as the system hands them to a new process. Taking
// the list as a value keeps the functions that transform it testable without touching the real
// environment. Callable from any thread as long as nobody changes the process environment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

using Environment = std::vector<std::string>;

// A copy of the process environment, in its order.
Environment ProcessEnvironment();

// The value of the first entry named exactly `name`, as getenv finds it; nullopt when absent.
std::optional<std::string> LookupEnv(const Environment& env, std::string_view name);

// The part of an entry before its first "="; nullopt for an entry without "=".
std::optional<std::string_view> EnvName(std::string_view entry);

// Whether `name` equals the ASCII `key` under simple Unicode case folding: ASCII letters in
// either case, and the long s (U+017F) and the Kelvin sign (U+212A), which fold to "s" and "k".
bool EqualFoldName(std::string_view name, std::string_view key);

}  // namespace utils
