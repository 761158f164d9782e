#pragma once
// The port of the module's web interface, read from the `webUIPort` key of the module's config
// file. Never fails: whatever cannot be read or used gives kDefaultWebUIPort (8265). Callable from
// any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// The port that a config file's text names. The key matches without regard to case and the last
// matching key of the top-level object wins; a number is truncated toward zero, a string must be
// a base-10 64-bit integer (optional sign, digits only). The top level must be an object or null.
// The text follows the config store's rule (utils/json_text.h): a byte-order mark or a NUL byte
// makes it unusable, invalid UTF-8 inside strings does not.
std::int64_t ParseWebUIPort(std::string_view json_text);

// ParseWebUIPort of the file at `config_path`; 8265 when it cannot be read, is not a regular file
// (a FIFO is never waited for) or is larger than kMaxConfigFileBytes.
std::int64_t getWebUIPort(const std::string& config_path);
// getWebUIPort(Settings().ModuleConfigPath).
std::int64_t getWebUIPort();

// Tray program: WebUIPort = getWebUIPort(), logged as "Updated WebUIPort to: <port>".
void UpdateWebUIPort();

}  // namespace utils
