#include "utils/runtime/log.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "utils/base/mutex.h"

namespace utils {
namespace {

constexpr std::size_t kMaxLines = kWindowLogLimit - 1;
// Large enough that a block costs little per byte (one mapping, one pointer per snapshot), small
// enough that the two partly used blocks at the ends are a few percent of a long log and
// nothing of a short one.
constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

// A block of the window log's bytes. Mapped on its own, not taken from the heap, so that its pages
// go back to the system the moment the last holder lets go (heap blocks freed in arrival order
// stay in the process).
class Block {
 public:
  Block() {
    void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { ::munmap(data_, kBlockSize); }
  char* data() const { return data_; }

 private:
  char* data_;
};

}  // namespace

// Blocks[0] holds position `begin`; positions count bytes since the process started.
struct LogSnapshot::Data {
  std::vector<std::shared_ptr<const Block>> blocks;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::vector<std::uint64_t> starts;  // position of each line
  std::uint64_t generation = 0;
};

namespace {

// The window log: the bytes of the last kMaxLines lines, each followed by "\n", and the position
// where each line starts. A position counts the bytes appended since the process started; the
// byte at position p lives in block p / kBlockSize at p % kBlockSize. The blocks from the one
// holding the oldest line's first byte to the one holding the last byte are kept; the line
// positions are a ring of kMaxLines slots.
class WindowLog {
 public:
  // Appends `count` lines whose bytes (each line with its "\n") are `pieces` put together,
  // `total` bytes; size(i) is line i's size with its "\n". One copy per piece.
  template <typename LineSize>
  void Append(std::span<const iovec> pieces, std::size_t total, std::size_t count,
              const LineSize& size) {
    if (count == 0) return;
    if (!starts_) starts_ = std::make_unique_for_overwrite<std::uint64_t[]>(kMaxLines);
    // Lines that this append itself pushes out never enter the log.
    const std::size_t skip_lines = count > kMaxLines ? count - kMaxLines : 0;
    std::size_t skip_bytes = 0;
    for (std::size_t i = 0; i < skip_lines; ++i) skip_bytes += size(i);
    const std::size_t keep = count - skip_lines;
    const std::size_t bytes = total - skip_bytes;

    if (count_ + keep > kMaxLines) Drop(count_ + keep - kMaxLines);
    generation_ += count;
    ReleaseBefore(Begin());
    if (blocks_.empty()) first_block_ = end_ / kBlockSize;
    while ((first_block_ + blocks_.size()) * kBlockSize < end_ + bytes) {
      blocks_.push_back(std::make_shared<const Block>());
    }

    std::uint64_t at = end_;
    for (const iovec& piece : pieces) {
      const char* data = static_cast<const char*>(piece.iov_base);
      std::size_t len = piece.iov_len;
      if (skip_bytes >= len) {
        skip_bytes -= len;
        continue;
      }
      data += skip_bytes;
      len -= skip_bytes;
      skip_bytes = 0;
      CopyIn(at, data, len);
      at += len;
    }
    std::uint64_t start = end_;
    for (std::size_t i = skip_lines; i < count; ++i) {
      starts_[Slot(count_++)] = start;
      start += size(i);
    }
    assert(start == at);
    end_ = at;
  }

  // The lines from `from` (0 = oldest) to the last, each followed by "\n".
  std::string Text(std::size_t from) const {
    const std::uint64_t begin = from < count_ ? starts_[Slot(from)] : end_;
    std::string out;
    out.reserve(static_cast<std::size_t>(end_ - begin));
    ForEachPiece(blocks_, first_block_, begin, end_,
                 [&](const char* data, std::size_t len) { out.append(data, len); });
    return out;
  }

  std::shared_ptr<const LogSnapshot::Data> Snapshot() const {
    auto data = std::make_shared<LogSnapshot::Data>();
    data->begin = Begin();
    data->end = end_;
    data->generation = generation_;
    if (end_ > data->begin) {
      const std::size_t first = static_cast<std::size_t>(data->begin / kBlockSize - first_block_);
      const std::size_t last = static_cast<std::size_t>((end_ - 1) / kBlockSize - first_block_);
      data->blocks.assign(blocks_.begin() + static_cast<std::ptrdiff_t>(first),
                          blocks_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    }
    data->starts.resize(count_);
    for (std::size_t i = 0; i < count_; ++i) data->starts[i] = starts_[Slot(i)];
    return data;
  }

  std::size_t lines() const { return count_; }
  std::size_t capacity() const { return blocks_.size() * kBlockSize; }

  // Calls out(data, len) for the bytes [from, to) held by `blocks`, whose first is block number
  // `first_block`, one piece per block.
  template <typename Blocks, typename Out>
  static void ForEachPiece(const Blocks& blocks, std::uint64_t first_block, std::uint64_t from,
                           std::uint64_t to, const Out& out) {
    while (from < to) {
      const Block& block = *blocks[static_cast<std::size_t>(from / kBlockSize - first_block)];
      const std::size_t offset = static_cast<std::size_t>(from % kBlockSize);
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kBlockSize - offset));
      out(block.data() + offset, len);
      from += len;
    }
  }

 private:
  std::size_t Slot(std::size_t line) const {
    const std::size_t slot = first_ + line;
    return slot >= kMaxLines ? slot - kMaxLines : slot;
  }
  std::uint64_t Begin() const { return count_ > 0 ? starts_[first_] : end_; }

  void Drop(std::size_t lines) {
    first_ = Slot(lines);
    count_ -= lines;
  }

  // Lets go of the blocks that hold nothing at or after `position`; snapshots keep theirs.
  void ReleaseBefore(std::uint64_t position) {
    while (!blocks_.empty() && (first_block_ + 1) * kBlockSize <= position) {
      blocks_.pop_front();
      ++first_block_;
    }
  }

  void CopyIn(std::uint64_t at, const char* data, std::size_t len) {
    while (len > 0) {
      const Block& block = *blocks_[static_cast<std::size_t>(at / kBlockSize - first_block_)];
      const std::size_t offset = static_cast<std::size_t>(at % kBlockSize);
      const std::size_t n = std::min(len, kBlockSize - offset);
      std::memcpy(block.data() + offset, data, n);
      data += n;
      len -= n;
      at += n;
    }
  }

  std::deque<std::shared_ptr<const Block>> blocks_;
  std::uint64_t first_block_ = 0;            // number of blocks_.front()
  std::uint64_t end_ = 0;                    // position after the last byte
  std::unique_ptr<std::uint64_t[]> starts_;  // kMaxLines slots, made with the first line
  std::size_t first_ = 0;                    // slot of the oldest line
  std::size_t count_ = 0;
  std::uint64_t generation_ = 0;             // lines ever appended
};

// Lock order: output_mu before ring_mu. Holding output_mu across the append and the write keeps
// standard output and the window log in the same order. ring_mu is never held across a write,
// so readers and threads that stopped waiting for the output are never held up by it.
Mutex ring_mu;
Mutex output_mu ACQUIRED_BEFORE(ring_mu);
std::atomic<std::uint64_t> generation{0};
WindowLog& Ring() EXCLUSIVE_LOCKS_REQUIRED(ring_mu) {
  // Never destroyed: threads may still log while the process exits.
  static WindowLog* ring = new WindowLog();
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

// Appends `text`, lines each followed by "\n"; a line ends at every "\n".
void AppendText(std::string_view text) {
  thread_local std::vector<std::size_t> sizes;
  sizes.clear();
  for (std::size_t start = 0; start < text.size();) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    sizes.push_back(end + 1 - start);
    start = end + 1;
  }
  const iovec piece = {const_cast<char*>(text.data()), text.size()};
  MutexLock ring_lock(&ring_mu);
  Ring().Append(std::span(&piece, 1), text.size(), sizes.size(),
                [](std::size_t i) { return sizes[i]; });
  generation.fetch_add(sizes.size(), std::memory_order_release);
}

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
  std::size_t total = 0;
  for (const iovec& piece : output) total += piece.iov_len;
#ifndef NDEBUG
  std::size_t line_bytes = 0;
  for (std::string_view line : lines) {
    assert(line.find('\n') == std::string_view::npos);
    line_bytes += line.size() + 1;
  }
  assert(line_bytes == total);
#endif
  if (never_wait) {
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
    {
      MutexLock ring_lock(&ring_mu);
      Ring().Append(output, total, lines.size(),
                    [lines](std::size_t i) { return lines[i].size() + 1; });
      generation.fetch_add(lines.size(), std::memory_order_release);
    }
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

std::string WindowLogStr() {
  MutexLock lock(&ring_mu);
  return Ring().Text(0);
}

std::uint64_t WindowLogGeneration() { return generation.load(std::memory_order_acquire); }

LogSnapshot::LogSnapshot() : data_(std::make_shared<const Data>()) {}
LogSnapshot::LogSnapshot(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

std::uint64_t LogSnapshot::generation() const { return data_->generation; }
std::size_t LogSnapshot::lines() const { return data_->starts.size(); }
std::size_t LogSnapshot::size() const { return static_cast<std::size_t>(data_->end - data_->begin); }

std::size_t LogSnapshot::LineOffset(std::size_t i) const {
  if (i >= data_->starts.size()) return size();
  return static_cast<std::size_t>(data_->starts[i] - data_->begin);
}

std::vector<std::string_view> LogSnapshot::Pieces(std::size_t from, std::size_t to) const {
  std::vector<std::string_view> pieces;
  to = std::min(to, size());
  if (from >= to) return pieces;
  WindowLog::ForEachPiece(data_->blocks, data_->begin / kBlockSize, data_->begin + from,
                          data_->begin + to, [&](const char* data, std::size_t len) {
                            pieces.emplace_back(data, len);
                          });
  return pieces;
}

std::size_t LogSnapshot::Read(std::size_t offset, char* out, std::size_t max) const {
  if (offset >= size()) return 0;
  const std::size_t to = offset + std::min(max, size() - offset);
  std::size_t copied = 0;
  WindowLog::ForEachPiece(data_->blocks, data_->begin / kBlockSize, data_->begin + offset,
                          data_->begin + to, [&](const char* data, std::size_t len) {
                            std::memcpy(out + copied, data, len);
                            copied += len;
                          });
  return copied;
}

std::string LogSnapshot::Text(std::size_t from_line) const {
  const std::size_t from = LineOffset(from_line);
  std::string out;
  out.reserve(size() - from);
  for (std::string_view piece : Pieces(from, size())) out.append(piece);
  return out;
}

LogSnapshot WindowLogSnapshot() {
  MutexLock lock(&ring_mu);
  return LogSnapshot(Ring().Snapshot());
}

std::string WindowLogTail(std::size_t n) {
  MutexLock lock(&ring_mu);
  const std::size_t lines = Ring().lines();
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

std::size_t WindowLogCapacityForTesting() {
  MutexLock lock(&ring_mu);
  return Ring().capacity();
}

}  // namespace utils
