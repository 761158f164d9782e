#pragma once
// The smallest pieces of the test kit: a temporary folder removed afterwards, waiting with a
// deadline instead of fixed sleeps, and the window log read as lines.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/runtime/log.h"

namespace testkit {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "keldo_test_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The window log as lines.
inline std::vector<std::string> LogLinesNow() {
  std::vector<std::string> lines;
  const std::string text = utils::WindowLogStr();
  std::size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Index of the first log line at or after `from` that starts with `prefix`, or -1.
inline int FindLine(const std::vector<std::string>& lines, std::string_view prefix, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].starts_with(prefix)) return i;
  }
  return -1;
}

// Polls `done` every `interval` until it holds or `timeout` passes; true when it held. A costly
// `done` (one that connects to a server, say) takes a longer interval.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20),
                      std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// Waits until some log line starts with `prefix`.
inline bool WaitForLogLine(std::string_view prefix, int from = 0) {
  return WaitUntil([&] { return FindLine(LogLinesNow(), prefix, from) >= 0; });
}

}  // namespace testkit
