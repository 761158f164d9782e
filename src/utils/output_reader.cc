#include "utils/output_reader.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "utils/log.h"
#include "utils/supervisor.h"

namespace utils {

LineSplitter::LineSplitter() : buf_(kCarryMax + kReadChunk) {}

std::span<char> LineSplitter::Tail() { return {buf_.data() + used_, buf_.size() - used_}; }

void LineSplitter::Commit(std::size_t n, const Sink& sink) {
  const char* data = buf_.data();
  const std::size_t end = used_ + n;
  std::size_t start = 0;
  lines_.clear();
  while (true) {
    const void* hit = std::memchr(data + start, '\n', end - start);
    if (hit == nullptr) break;
    const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    std::size_t len = nl - start;
    if (len > 0 && data[start + len - 1] == '\r') --len;
    const bool long_line = in_long_ || len > kMaxWorkerLineBytes;
    while (len > kMaxWorkerLineBytes) {
      lines_.push_back({{data + start, kMaxWorkerLineBytes}, true});
      start += kMaxWorkerLineBytes;
      len -= kMaxWorkerLineBytes;
    }
    lines_.push_back({{data + start, len}, long_line});
    in_long_ = false;
    start = nl + 1;
  }
  // No line end in the rest: hand out pieces once it certainly is longer than a line may be.
  while (end - start > kCarryMax) {
    lines_.push_back({{data + start, kMaxWorkerLineBytes}, true});
    start += kMaxWorkerLineBytes;
    in_long_ = true;
  }
  if (!lines_.empty()) sink(lines_);
  used_ = end - start;
  std::memmove(buf_.data(), data + start, used_);
}

void LineSplitter::Finish(const Sink& sink) {
  lines_.clear();
  std::size_t start = 0;
  while (used_ - start > kMaxWorkerLineBytes) {
    lines_.push_back({{buf_.data() + start, kMaxWorkerLineBytes}, true});
    start += kMaxWorkerLineBytes;
    in_long_ = true;
  }
  if (used_ > start) lines_.push_back({{buf_.data() + start, used_ - start}, in_long_});
  if (!lines_.empty()) sink(lines_);
  used_ = 0;
  in_long_ = false;
}

void ApplyStatusLine(std::string_view line) {
  // nlohmann keeps the last value of a repeated key, which is the protocol's rule.
  nlohmann::json status = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (status.is_discarded() || !status.is_object()) return;
  if (auto it = status.find("isModuleProcessing"); it != status.end() && it->is_boolean()) {
    IsModuleProcessing.store(it->get<bool>());
  }
  if (auto it = status.find("isConnectedToServer"); it != status.end() && it->is_boolean()) {
    IsConnectedToServer.store(it->get<bool>());
  }
}

void HandleOutputLines(std::span<const OutputLine> lines) {
  thread_local std::vector<std::string_view> logged;
  logged.clear();
  for (const OutputLine& line : lines) {
    const bool status = !line.piece && (line.text.find("isModuleProcessing") != std::string_view::npos ||
                                        line.text.find("isConnectedToServer") != std::string_view::npos);
    if (status) {
      ApplyStatusLine(line.text);
    } else {
      logged.push_back(line.text);
    }
  }
  if (!logged.empty()) LogLines(logged);
}

void ReadWorkerOutput(int fd, int drain_fd) {
  LineSplitter splitter;
  const LineSplitter::Sink sink = HandleOutputLines;
  pollfd fds[2] = {{fd, POLLIN, 0}, {drain_fd, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      // The worker is gone, so all it wrote is in the pipe now: take exactly that much.
      int available = 0;
      if (::ioctl(fd, FIONREAD, &available) != 0) available = 0;
      while (available > 0) {
        std::span<char> tail = splitter.Tail();
        const std::size_t want = std::min(tail.size(), static_cast<std::size_t>(available));
        ssize_t n = ::read(fd, tail.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        splitter.Commit(static_cast<std::size_t>(n), sink);
        available -= static_cast<int>(n);
      }
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::span<char> tail = splitter.Tail();
      ssize_t n = ::read(fd, tail.data(), tail.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      splitter.Commit(static_cast<std::size_t>(n), sink);
    }
  }
  splitter.Finish(sink);
}

}  // namespace utils
