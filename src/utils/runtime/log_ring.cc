#include "utils/runtime/log_ring.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <deque>
#include <new>

#include "utils/base/mutex.h"

namespace utils {
namespace {

constexpr std::size_t kBlockSize = kLogRingBlockSize;

// Memory for blocks: mapped on its own, not taken from the heap, so that pages beyond the free
// list go back to the system the moment the last holder lets go (heap blocks freed in arrival
// order stay in the process). The free list is what keeps a moving log fast: unmapping a block
// flushes the TLBs of every CPU the process runs on, and a fresh block faults in each of its pages.
class BlockPool {
 public:
  BlockPool() { free_.reserve(kLogRingPooledBlocks); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() {
    for (char* data : free_) ::munmap(data, kBlockSize);
  }

  char* Take() {
    {
      MutexLock lock(&mu_);
      if (!free_.empty()) {
        char* data = free_.back();  // the most recently used: likeliest still in cache
        free_.pop_back();
        return data;
      }
    }
    void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
  }

  // Called by the last holder of a block, on any thread. The lock also orders that holder's reads
  // of the block before the writes of the append that takes it again.
  void Give(char* data) {
    {
      MutexLock lock(&mu_);
      if (free_.size() < kLogRingPooledBlocks) {
        free_.push_back(data);
        return;
      }
    }
    ::munmap(data, kBlockSize);
  }

  std::size_t pooled() {
    MutexLock lock(&mu_);
    return free_.size();
  }

 private:
  Mutex mu_;
  std::vector<char*> free_ GUARDED_BY(mu_);
};

// A block of the ring's bytes; its memory goes back to the pool with the last holder (the ring or
// a snapshot).
class Block {
 public:
  explicit Block(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)), data_(pool_->Take()) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { pool_->Give(data_); }
  char* data() const { return data_; }

 private:
  std::shared_ptr<BlockPool> pool_;
  char* data_;
};

}  // namespace

// Blocks[0] holds position `begin`; positions count bytes since the ring was made.
struct LogSnapshot::Data {
  std::vector<std::shared_ptr<const Block>> blocks;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::vector<std::uint64_t> starts;  // position of each line
  std::uint64_t generation = 0;
};

namespace {

// Calls out(data, len) for the bytes [from, to) held by `blocks`, whose first is block number
// `first_block`, one piece per block.
template <typename Blocks, typename Out>
void ForEachPiece(const Blocks& blocks, std::uint64_t first_block, std::uint64_t from,
                  std::uint64_t to, const Out& out) {
  while (from < to) {
    const Block& block = *blocks[static_cast<std::size_t>(from / kBlockSize - first_block)];
    const std::size_t offset = static_cast<std::size_t>(from % kBlockSize);
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kBlockSize - offset));
    out(block.data() + offset, len);
    from += len;
  }
}

// The ring's contents: the bytes of the last max_lines lines, each followed by "\n", and the
// position where each line starts. A position counts the bytes appended since the ring was made;
// the byte at position p lives in block p / kBlockSize at p % kBlockSize. The blocks from the one
// holding the oldest line's first byte to the one holding the last byte are kept; the line
// positions are a ring of max_lines slots.
class Store {
 public:
  explicit Store(std::size_t max_lines)
      : max_lines_(std::max<std::size_t>(max_lines, 1)), pool_(std::make_shared<BlockPool>()) {}

  // Appends `count` lines whose bytes (each line with its "\n") are `pieces` put together,
  // `total` bytes; size(i) is line i's size with its "\n". One copy per piece.
  template <typename LineSize>
  void Append(std::span<const iovec> pieces, std::size_t total, std::size_t count,
              const LineSize& size) {
    if (count == 0) return;
    if (!starts_) starts_ = std::make_unique_for_overwrite<std::uint64_t[]>(max_lines_);
    // Lines that this append itself pushes out never enter the ring.
    const std::size_t skip_lines = count > max_lines_ ? count - max_lines_ : 0;
    std::size_t skip_bytes = 0;
    for (std::size_t i = 0; i < skip_lines; ++i) skip_bytes += size(i);
    const std::size_t keep = count - skip_lines;
    const std::size_t bytes = total - skip_bytes;

    if (count_ + keep > max_lines_) Drop(count_ + keep - max_lines_);
    generation_ += count;
    // Blocks are let go of before new ones are taken, so a moving ring takes back its own.
    ReleaseBefore(Begin());
    if (blocks_.empty()) first_block_ = end_ / kBlockSize;
    while ((first_block_ + blocks_.size()) * kBlockSize < end_ + bytes) {
      blocks_.push_back(std::make_shared<const Block>(pool_));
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
  std::uint64_t generation() const { return generation_; }
  std::size_t capacity() const { return blocks_.size() * kBlockSize; }
  std::size_t pooled() const { return pool_->pooled() * kBlockSize; }

 private:
  std::size_t Slot(std::size_t line) const {
    const std::size_t slot = first_ + line;
    return slot >= max_lines_ ? slot - max_lines_ : slot;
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

  const std::size_t max_lines_;
  std::shared_ptr<BlockPool> pool_;  // shared with the blocks, which may outlive the store
  std::deque<std::shared_ptr<const Block>> blocks_;
  std::uint64_t first_block_ = 0;            // number of blocks_.front()
  std::uint64_t end_ = 0;                    // position after the last byte
  std::unique_ptr<std::uint64_t[]> starts_;  // max_lines_ slots, made with the first line
  std::size_t first_ = 0;                    // slot of the oldest line
  std::size_t count_ = 0;
  std::uint64_t generation_ = 0;             // lines ever appended
};

}  // namespace

struct LogRing::State {
  explicit State(std::size_t max_lines) : store(max_lines) {}
  mutable Mutex mu;
  Store store GUARDED_BY(mu);
  // store.generation(), readable without the lock.
  std::atomic<std::uint64_t> generation{0};
};

LogRing::LogRing(std::size_t max_lines) : state_(std::make_unique<State>(max_lines)) {}
LogRing::~LogRing() = default;

void LogRing::Append(std::string_view text) {
  if (text.empty()) return;
  thread_local std::vector<std::size_t> sizes;
  sizes.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end =
        nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data())
                      : text.size();
    sizes.push_back(end + 1 - start);
    start = end + 1;
  }
  static const char kNewline = '\n';
  const iovec pieces[] = {{const_cast<char*>(text.data()), text.size()},
                          {const_cast<char*>(&kNewline), 1}};
  // The second piece only for a text whose last line lacks its "\n".
  const std::size_t total = start;
  const std::span<const iovec> used(pieces, total > text.size() ? 2 : 1);
  MutexLock lock(&state_->mu);
  state_->store.Append(used, total, sizes.size(), [](std::size_t i) { return sizes[i]; });
  state_->generation.store(state_->store.generation(), std::memory_order_release);
}

void LogRing::AppendLines(std::span<const std::string_view> lines, std::span<const iovec> bytes) {
  std::size_t total = 0;
  for (const iovec& piece : bytes) total += piece.iov_len;
#ifndef NDEBUG
  std::size_t line_bytes = 0;
  for (std::string_view line : lines) {
    assert(line.find('\n') == std::string_view::npos);
    line_bytes += line.size() + 1;
  }
  assert(line_bytes == total);
#endif
  MutexLock lock(&state_->mu);
  state_->store.Append(bytes, total, lines.size(),
                       [lines](std::size_t i) { return lines[i].size() + 1; });
  state_->generation.store(state_->store.generation(), std::memory_order_release);
}

LogSnapshot LogRing::Snapshot() const {
  MutexLock lock(&state_->mu);
  return LogSnapshot(state_->store.Snapshot());
}

std::uint64_t LogRing::generation() const {
  return state_->generation.load(std::memory_order_acquire);
}

std::size_t LogRing::lines() const {
  MutexLock lock(&state_->mu);
  return state_->store.lines();
}

std::string LogRing::Text() const {
  MutexLock lock(&state_->mu);
  return state_->store.Text(0);
}

std::string LogRing::Tail(std::size_t n) const {
  MutexLock lock(&state_->mu);
  const std::size_t lines = state_->store.lines();
  if (lines == 0 || n == 0) return {};
  // The text has lines + 1 pieces, the last one empty.
  const std::size_t pieces = lines + 1;
  const std::size_t start = pieces > n ? pieces - n : 0;
  return state_->store.Text(start);
}

std::size_t LogRing::CapacityForTesting() const {
  MutexLock lock(&state_->mu);
  return state_->store.capacity();
}

std::size_t LogRing::PooledForTesting() const {
  MutexLock lock(&state_->mu);
  return state_->store.pooled();
}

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
  ForEachPiece(data_->blocks, data_->begin / kBlockSize, data_->begin + from, data_->begin + to,
               [&](const char* data, std::size_t len) { pieces.emplace_back(data, len); });
  return pieces;
}

std::size_t LogSnapshot::Read(std::size_t offset, char* out, std::size_t max) const {
  if (offset >= size()) return 0;
  const std::size_t to = offset + std::min(max, size() - offset);
  std::size_t copied = 0;
  ForEachPiece(data_->blocks, data_->begin / kBlockSize, data_->begin + offset,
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

LogSnapshot::Batch LogSnapshot::After(std::uint64_t line, std::size_t max_bytes) const {
  Batch batch;
  std::size_t first = 0;  // of the snapshot's lines
  if (line >= first_line() && line <= generation()) {
    first = static_cast<std::size_t>(line - first_line());
  } else {
    batch.gap = true;
  }
  std::size_t last = first;
  batch.from = LineOffset(first);
  while (last < lines() && (last == first || LineOffset(last + 1) - batch.from <= max_bytes)) {
    ++last;
  }
  batch.first = first_line() + first;
  batch.count = last - first;
  batch.to = LineOffset(last);
  batch.more = last < lines();
  return batch;
}

}  // namespace utils
