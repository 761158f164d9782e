/*
 * Lexical path cleanup and the helpers built on it. JoinPath and ParentDir both end in CleanPath,
 * so their results share its form, while BaseName only splits at the last "/".
 */
#include "utils/base/path_ops.h"

namespace utils {

// `r` reads elements, `out` receives the result, and `dotdot` marks how far back ".." may cut: 1
// for a rooted path, so ".." at the root vanishes, and just past any kept leading ".." for a
// relative one.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where out may no longer be shortened by ".."
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Remove the last element together with the "/" before it.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // For "../a/..": `out` is "../a" with the mark at 2; w backs up from 3 to 2 and resize
        // leaves "..".
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps leading "..": there is nothing to remove.
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

// All-empty input returns "" before cleaning, which would make it "."; {"/root/", "logs"} joins to
// "/root//logs" and cleans to "/root/logs".
std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

std::string ParentDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return CleanPath("");
  return CleanPath(path.substr(0, slash + 1));
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace utils
