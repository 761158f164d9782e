#include "utils/runtime/log.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "utils/base/mutex.h"

namespace utils {
namespace {

// Lock order: output_mu before the ring's own lock. Holding output_mu across the append and the
// write keeps standard output and the window log in the same order. The ring's lock is never held
// across a write, so readers and threads that stopped waiting for the output are never held up
// by it.
Mutex output_mu;
LogRing& Ring() {
  // Never destroyed: threads may still log while the process exits.
  static LogRing* ring = new LogRing(kWindowLogLimit - 1);
  return *ring;
}
int output_fd = STDOUT_FILENO;
thread_local bool never_wait = false;
std::atomic<void (*)()> window_log_listener{nullptr};
std::atomic<void (*)(std::string_view)> log_forward{nullptr};

void TellWindowLogListener() {
  if (auto* listener = window_log_listener.load(std::memory_order_acquire)) listener();
}

// How long a thread that stopped waiting for the output gives another writer to finish and the
// output to take its line.
constexpr std::chrono::milliseconds kOutputPatience{100};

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

// Reused by every WriteAllV.
std::vector<iovec> write_rest GUARDED_BY(output_mu);

void WriteAllV(std::span<const iovec> output) EXCLUSIVE_LOCKS_REQUIRED(output_mu) {
  // writev takes at most IOV_MAX pieces and may write part of them.
  constexpr std::size_t kMaxPieces = 1024;
  write_rest.assign(output.begin(), output.end());
  std::size_t first = 0;
  while (first < write_rest.size()) {
    const int count = static_cast<int>(std::min(kMaxPieces, write_rest.size() - first));
    ssize_t n = ::writev(output_fd, write_rest.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write is ignored; the lines still reach the window log
    }
    auto written = static_cast<std::size_t>(n);
    while (first < write_rest.size() && written >= write_rest[first].iov_len) {
      written -= write_rest[first].iov_len;
      ++first;
    }
    if (written > 0) {
      write_rest[first].iov_base = static_cast<char*>(write_rest[first].iov_base) + written;
      write_rest[first].iov_len -= written;
    }
  }
}

void AppendText(std::string_view text) { Ring().Append(text); }

// For a thread that stopped waiting: the window log always; standard output only if it is free
// within kOutputPatience and takes `text` whole at once. A pipe takes up to PIPE_BUF bytes in one
// piece when it has room, so nothing of another line can be cut by it.
// Takes output_mu if it is free before `deadline`. Tries in short steps rather than a timed lock:
// ThreadSanitizer does not see the clock-based lock that libstdc++ uses for timed mutexes and
// would report its unlock as a fault.
bool TryLockOutputUntil(std::chrono::steady_clock::time_point deadline)
    TRY_ACQUIRE(true, output_mu) {
  while (true) {
    if (output_mu.TryLock()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Writes `text` whole at once if standard output takes it before `deadline`.
void WriteIfReady(std::string_view text, std::chrono::steady_clock::time_point deadline)
    EXCLUSIVE_LOCKS_REQUIRED(output_mu) {
  pollfd ready = {output_fd, POLLOUT, 0};
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & POLLOUT) == 0) return;
    break;
  }
  ssize_t n;
  do {
    n = ::write(output_fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

void LogWithoutWaiting(std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + kOutputPatience;
  if (!TryLockOutputUntil(deadline)) {
    AppendText(text);
    return;
  }
  AppendText(text);
  if (text.size() <= PIPE_BUF) WriteIfReady(text, deadline);
  output_mu.Unlock();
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
  if (auto* forward = log_forward.load(std::memory_order_acquire)) {
    forward(buffer);
    return;
  }
  if (never_wait) {
    LogWithoutWaiting(buffer);
  } else {
    MutexLock output_lock(&output_mu);
    AppendText(buffer);
    WriteAll(buffer.data(), buffer.size());
  }
  TellWindowLogListener();
}

void LogLinesFrom(std::span<const std::string_view> lines, std::span<const iovec> output) {
  if (never_wait) {
    std::size_t total = 0;
    for (const iovec& piece : output) total += piece.iov_len;
    std::string joined;
    joined.reserve(total);
    for (const iovec& piece : output) {
      joined.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    }
    LogWithoutWaiting(joined);
    TellWindowLogListener();
    return;
  }
  {
    MutexLock output_lock(&output_mu);
    Ring().AppendLines(lines, output);
    WriteAllV(output);
  }
  TellWindowLogListener();
}

void StopWaitingForOutput() { never_wait = true; }

void SetWindowLogListener(void (*listener)()) {
  window_log_listener.store(listener, std::memory_order_release);
}

void ForwardLogTo(void (*forward)(std::string_view text)) {
  log_forward.store(forward, std::memory_order_release);
}

const LogRing& WindowLog() { return Ring(); }

std::string WindowLogStr() { return Ring().Text(); }

std::uint64_t WindowLogGeneration() { return Ring().generation(); }

LogSnapshot WindowLogSnapshot() { return Ring().Snapshot(); }

std::string WindowLogTail(std::size_t n) { return Ring().Tail(n); }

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

std::size_t WindowLogCapacityForTesting() { return Ring().CapacityForTesting(); }

}  // namespace utils
