#include "utils/base/result.h"

#include <string.h>

namespace utils {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly a static string rather than buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Error SysError(const std::string& what, int err) {
  return Error{what + ": " + ErrnoText(err), err};
}

}  // namespace utils
