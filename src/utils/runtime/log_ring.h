#pragma once
// A log store: the last lines of a log in memory, numbered from the first line ever appended, with
// immutable snapshots that readers share without copying the text. The process-wide window log
// (log.h) is one; a process that shows another process's log can keep its copy in another.
//
// Thread-safety: every member may be called from any thread; appends are serialized by the ring's
// own lock and readers always see it as it stood after some finished append. A snapshot is
// immutable and needs no lock. Appends and snapshots fail only as the allocator does
// (std::bad_alloc).
//
// Storage: the bytes of the lines, each followed by "\n", in a chain of fixed-size blocks, plus
// the positions where the lines start. An append copies its bytes once and stores one position
// per line, whether the ring is empty or full; a block leaves the ring as soon as the last line in
// it does. Blocks are never written where a line already is, which lets snapshots share them. A
// block that left the ring and that no snapshot holds any more goes to a small free list of the
// ring's and is written again by a later append: a log that keeps moving maps no new memory and
// touches no fresh pages. So the memory held is the live bytes, at most two partly used blocks,
// the blocks snapshots still pin, and at most kLogRingPooledBlocks blocks kept for reuse.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Bytes of one block.
inline constexpr std::size_t kLogRingBlockSize = std::size_t{64} * 1024;
// Retired blocks a ring keeps for reuse rather than giving back to the system.
inline constexpr std::size_t kLogRingPooledBlocks = 4;

// An immutable view of a ring as it stood after some finished append: its lines, each followed
// by "\n", and the generation it was taken at. It shares the ring's blocks instead of copying
// them, so however many readers hold snapshots, and however the ring changes meanwhile, the memory
// they pin is the bytes they show; snapshots of one generation pin the same blocks. Copies are
// cheap (one reference count); a snapshot may outlive its ring.
class LogSnapshot {
 public:
  LogSnapshot();  // no lines, generation 0

  // The ring's generation when it was taken: the number of lines ever appended.
  std::uint64_t generation() const;
  // Line number (0 = the first line ever appended) of its first line: generation() - lines().
  std::uint64_t first_line() const { return generation() - lines(); }
  std::size_t lines() const;
  // Bytes of the whole text.
  std::size_t size() const;
  // Byte offset in the text where line `i` (0 = its first) starts; lines() gives size().
  std::size_t LineOffset(std::size_t i) const;

  // The text's bytes [from, to) as consecutive pieces (at most one per block), valid while any
  // copy of this snapshot lives: for a writev or a response sent without copying.
  std::vector<std::string_view> Pieces(std::size_t from, std::size_t to) const;
  // Copies up to `max` bytes of the text from `offset` to `out`; returns how many (0 at the end).
  std::size_t Read(std::size_t offset, char* out, std::size_t max) const;
  // The lines from line `from_line` to the last, as one text (a copy).
  std::string Text(std::size_t from_line = 0) const;

  // What a follower that has every line before line number `line` gets next.
  struct Batch {
    std::uint64_t first = 0;  // line number of its first line
    std::size_t count = 0;    // lines in it
    std::size_t from = 0;     // its bytes in the snapshot's text: [from, to)
    std::size_t to = 0;
    // `line` was not in the snapshot (its lines left the log before the follower asked, or it is
    // beyond the last line, as after a restart): the batch starts again at the oldest line.
    bool gap = false;
    bool more = false;  // lines after the batch remain in the snapshot
    std::uint64_t next() const { return first + count; }  // the follower's next `line`
  };
  // The lines from number `line` on, whole, as many as fit in `max_bytes` but at least one when
  // there is one: a line longer than the cap comes alone.
  Batch After(std::uint64_t line, std::size_t max_bytes) const;

  struct Data;

 private:
  explicit LogSnapshot(std::shared_ptr<const Data> data);
  friend class LogRing;
  std::shared_ptr<const Data> data_;
};

class LogRing {
 public:
  // Keeps the last `max_lines` lines (at least one).
  explicit LogRing(std::size_t max_lines);
  ~LogRing();
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // Appends `text`: lines, each ending at a "\n". A last line without one gets it.
  void Append(std::string_view text);
  // Appends `lines` (none holding "\n") whose bytes, each line followed by "\n", are `bytes` put
  // together: one copy per piece of `bytes`, not one per line.
  void AppendLines(std::span<const std::string_view> lines, std::span<const iovec> bytes);

  // The ring as it stands now. Costs O(lines + blocks) under the ring's lock, not O(bytes).
  LogSnapshot Snapshot() const;
  // Lines ever appended: raised by every append, never goes back. Line number n is in the ring
  // while n >= generation() - lines(). Lock-free.
  std::uint64_t generation() const;
  std::size_t lines() const;
  // The whole text, every line followed by "\n" (a copy).
  std::string Text() const;
  // The last `n` pieces of Text() split at "\n" (the empty piece after the last "\n" counts),
  // computed without building the whole text.
  std::string Tail(std::size_t n) const;

  // Bytes of the blocks the ring holds (blocks pinned only by snapshots do not count) and of the
  // retired blocks it keeps for reuse: let tests see memory follow what the ring holds.
  std::size_t CapacityForTesting() const;
  std::size_t PooledForTesting() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace utils
