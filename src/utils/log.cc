#include "utils/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace utils {
namespace {

constexpr std::size_t kMaxLines = kWindowLogLimit - 1;

// The window log as a ring of lines. Slots are reused, so once warm an append costs a copy
// and no allocation.
class LineRing {
 public:
  LineRing() : slots_(kMaxLines) {}

  void Push(std::string_view line) {
    std::size_t index = first_ + count_;
    if (index >= kMaxLines) index -= kMaxLines;
    if (count_ == kMaxLines) {
      if (++first_ == kMaxLines) first_ = 0;
    } else {
      ++count_;
    }
    slots_[index].assign(line);
  }

  // Every line from `skip` on, each followed by "\n".
  std::string Text(std::size_t skip) const {
    std::size_t bytes = 0;
    for (std::size_t i = skip; i < count_; ++i) bytes += At(i).size() + 1;
    std::string out;
    out.reserve(bytes);
    for (std::size_t i = skip; i < count_; ++i) {
      out += At(i);
      out += '\n';
    }
    return out;
  }

  std::size_t size() const { return count_; }

 private:
  const std::string& At(std::size_t i) const { return slots_[(first_ + i) % kMaxLines]; }

  std::vector<std::string> slots_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

// Lock order: output_mu before ring_mu. Holding output_mu across the append and the write keeps
// standard output and the window log in the same order; readers take ring_mu alone, so a
// blocked standard output never stalls the window or the web page.
std::mutex output_mu;
std::mutex ring_mu;
LineRing& Ring() {
  // Never destroyed: threads may still log while the process exits.
  static LineRing* ring = new LineRing();
  return *ring;
}
int output_fd = STDOUT_FILENO;
std::atomic<std::uint64_t> generation{0};

void WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(output_fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write is ignored; the lines still reach the window log
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void WriteAllV(std::span<const iovec> output) {
  // writev takes at most IOV_MAX pieces and may write part of them.
  constexpr std::size_t kMaxPieces = 1024;
  static std::vector<iovec> rest;  // guarded by output_mu, reused
  rest.assign(output.begin(), output.end());
  std::size_t first = 0;
  while (first < rest.size()) {
    const int count = static_cast<int>(std::min(kMaxPieces, rest.size() - first));
    ssize_t n = ::writev(output_fd, rest.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write is ignored; the lines still reach the window log
    }
    auto written = static_cast<std::size_t>(n);
    while (first < rest.size() && written >= rest[first].iov_len) {
      written -= rest[first].iov_len;
      ++first;
    }
    if (written > 0) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + written;
      rest[first].iov_len -= written;
    }
  }
}

void AppendToRing(std::string_view line) {
  // A line holding "\n" is several lines of the window log.
  std::size_t start = 0;
  while (true) {
    std::size_t nl = line.find('\n', start);
    if (nl == std::string_view::npos) {
      Ring().Push(line.substr(start));
      return;
    }
    Ring().Push(line.substr(start, nl - start));
    start = nl + 1;
  }
}

// The window log first: whoever sees a line on standard output finds it in the window log too.
void AppendLines(std::span<const std::string_view> lines) {
  std::lock_guard ring_lock(ring_mu);
  for (std::string_view line : lines) AppendToRing(line);
  generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

void Log(std::string_view line) {
  std::string_view one[] = {line};
  LogLines(one);
}

void LogLines(std::span<const std::string_view> lines) {
  thread_local std::string buffer;
  buffer.clear();
  for (std::string_view line : lines) {
    buffer += line;
    buffer += '\n';
  }
  std::lock_guard output_lock(output_mu);
  AppendLines(lines);
  WriteAll(buffer.data(), buffer.size());
}

void LogLinesFrom(std::span<const std::string_view> lines, std::span<const iovec> output) {
  std::lock_guard output_lock(output_mu);
  AppendLines(lines);
  WriteAllV(output);
}

std::string WindowLogStr() {
  std::lock_guard lock(ring_mu);
  return Ring().Text(0);
}

std::uint64_t WindowLogGeneration() { return generation.load(std::memory_order_acquire); }

std::string WindowLogTail(std::size_t n) {
  std::lock_guard lock(ring_mu);
  const std::size_t lines = Ring().size();
  if (lines == 0 || n == 0) return {};
  // The text has lines + 1 pieces, the last one empty.
  const std::size_t pieces = lines + 1;
  const std::size_t start = pieces > n ? pieces - n : 0;
  return Ring().Text(start);
}

std::string TrimToLastNLines(std::string_view s, std::size_t n) {
  if (n == 0) return {};
  // Walk back from the end to the start of the n-th last piece.
  std::size_t pieces = 1;
  std::size_t pos = s.size();
  while (pos > 0) {
    std::size_t nl = s.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) break;
    if (pieces == n) return std::string(s.substr(nl + 1));
    ++pieces;
    pos = nl;
  }
  return std::string(s);
}

void WriteStampedToStandardError(std::string_view text) {
  const time_t now = ::time(nullptr);
  struct tm local;
  char stamp[32] = "";
  if (::localtime_r(&now, &local) != nullptr) {
    ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::string line = std::string(stamp) + std::string(text) + "\n";
  const char* data = line.data();
  std::size_t size = line.size();
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void SetLogOutputFdForTesting(int fd) { output_fd = fd; }

}  // namespace utils
