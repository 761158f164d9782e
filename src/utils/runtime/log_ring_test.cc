#include "utils/runtime/log_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

// The text model of a ring: every line ever appended, the last `max` of them kept.
struct Model {
  explicit Model(std::size_t max_lines) : max(max_lines) {}
  std::size_t max;
  std::deque<std::string> kept;
  std::uint64_t generation = 0;

  void Add(const std::string& line) {
    kept.push_back(line + "\n");
    if (kept.size() > max) kept.pop_front();
    ++generation;
  }
  std::string Text() const {
    std::string text;
    for (const std::string& line : kept) text += line;
    return text;
  }
};

std::string Line(std::uint64_t n, std::size_t size) {
  std::string line = std::to_string(n) + ":";
  line.resize(std::max(size, line.size()), static_cast<char>('a' + n % 26));
  return line;
}

// Snapshots held while the ring moves far past them show their text byte for byte, also when
// other snapshots let go of blocks meanwhile and the ring writes those blocks again.
TEST(LogRingTest, SnapshotsStayExactWhileBlocksAreReused) {
  struct Case {
    const char* name;
    std::size_t max_lines;
    std::vector<std::size_t> sizes;  // line sizes, repeated
  } cases[] = {
      {"short lines", 50, {99}},
      {"mixed, crossing block edges", 7, {0, 10'000, 70'000, 1, 65'535}},
      {"lines longer than blocks", 3, {200'000, 64 * 1024 - 1}},
      {"one line kept", 1, {30'000, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRing ring(c.max_lines);
    Model model(c.max_lines);
    struct Held {
      LogSnapshot snapshot;
      std::string text;
      std::uint64_t generation;
    };
    std::vector<Held> held;
    std::uint64_t n = 0;
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 9; ++i, ++n) {
        const std::string line = Line(n, c.sizes[n % c.sizes.size()]);
        ring.Append(line + "\n");
        model.Add(line);
      }
      ASSERT_EQ(ring.Text(), model.Text());
      ASSERT_EQ(ring.generation(), model.generation);
      held.push_back({ring.Snapshot(), model.Text(), model.generation});
      if (round % 3 == 2) held.erase(held.begin() + static_cast<std::ptrdiff_t>(round % 2));
      if (round % 8 != 7) continue;
      for (const Held& h : held) {
        ASSERT_EQ(h.snapshot.generation(), h.generation);
        ASSERT_EQ(h.snapshot.Text(), h.text);
      }
    }
    EXPECT_LE(ring.PooledForTesting(), kLogRingPooledBlocks * kLogRingBlockSize);
  }
}

// A ring that keeps moving holds its live bytes, two partly used blocks and the few it keeps for
// reuse, however many blocks snapshots pinned and let go of meanwhile.
TEST(LogRingTest, MemoryStaysBoundedWhileMoving) {
  LogRing ring(100);
  const std::string line(1000, 'x');
  std::vector<LogSnapshot> pins;
  for (int i = 0; i < 5000; ++i) {
    ring.Append(line + "\n");
    if (i % 100 == 0) pins.push_back(ring.Snapshot());  // pins about 2 MiB of retired blocks
  }
  pins.clear();
  EXPECT_EQ(ring.PooledForTesting(), kLogRingPooledBlocks * kLogRingBlockSize);
  for (int i = 0; i < 5000; ++i) ring.Append(line + "\n");
  const std::size_t live = ring.Snapshot().size();
  EXPECT_LE(ring.CapacityForTesting(), live + 2 * kLogRingBlockSize);
  EXPECT_LE(ring.PooledForTesting(), kLogRingPooledBlocks * kLogRingBlockSize);
}

// Appends number lines alike whichever way their bytes come: a text, a text whose last line has
// no "\n", lines with their bytes in pieces cut anywhere.
TEST(LogRingTest, AppendsNumberLinesAlike) {
  LogRing by_text(4), by_lines(4);
  by_text.Append("");  // nothing
  by_text.Append("a\n\nbb");
  by_text.Append("ccc\n");
  const std::string_view lines[] = {"a", "", "bb", "ccc"};
  const std::string bytes = "a\n\nbb\nccc\n";
  std::vector<iovec> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    pieces.push_back({const_cast<char*>(bytes.data() + at), std::min<std::size_t>(3, bytes.size() - at)});
  }
  by_lines.AppendLines(lines, pieces);
  for (const LogRing* ring : {&by_text, &by_lines}) {
    EXPECT_EQ(ring->Text(), bytes);
    EXPECT_EQ(ring->generation(), 4u);
    EXPECT_EQ(ring->lines(), 4u);
    EXPECT_EQ(ring->Tail(2), "ccc\n");
  }
  by_text.Append("d\ne\n");
  EXPECT_EQ(by_text.Text(), "bb\nccc\nd\ne\n");
  EXPECT_EQ(by_text.Snapshot().first_line(), 2u);
}

TEST(LogRingTest, AfterTable) {
  // Lines 0..9 appended, the last 6 kept: lines 4..9, each "<n>:" padded to 10 bytes + "\n".
  LogRing ring(6);
  for (int n = 0; n < 10; ++n) ring.Append(Line(n, 10) + "\n");
  const LogSnapshot snap = ring.Snapshot();
  ASSERT_EQ(snap.first_line(), 4u);
  struct Case {
    std::uint64_t line;
    std::size_t max_bytes;
    std::uint64_t first;
    std::size_t count;
    bool gap;
    bool more;
  } cases[] = {
      {4, 1 << 20, 4, 6, false, false},  // from the oldest: all
      {7, 1 << 20, 7, 3, false, false},
      {10, 1 << 20, 10, 0, false, false},  // has every line
      {5, 22, 5, 2, false, true},          // capped to whole lines
      {5, 21, 5, 1, false, true},
      {5, 1, 5, 1, false, true},  // a line beyond the cap comes alone
      {9, 1, 9, 1, false, false},
      {3, 1 << 20, 4, 6, true, false},  // its lines left the log
      {0, 33, 4, 3, true, true},
      {11, 1 << 20, 4, 6, true, false},  // beyond the end: another ring's number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line) + " max " + std::to_string(c.max_bytes));
    const LogSnapshot::Batch batch = snap.After(c.line, c.max_bytes);
    EXPECT_EQ(batch.first, c.first);
    EXPECT_EQ(batch.count, c.count);
    EXPECT_EQ(batch.gap, c.gap);
    EXPECT_EQ(batch.more, c.more);
    EXPECT_EQ(batch.next(), c.first + c.count);
    const std::size_t first = static_cast<std::size_t>(batch.first - snap.first_line());
    EXPECT_EQ(batch.from, snap.LineOffset(first));
    EXPECT_EQ(batch.to, snap.LineOffset(first + batch.count));
  }
  const LogSnapshot::Batch empty = LogSnapshot().After(0, 100);
  EXPECT_EQ(empty.count, 0u);
  EXPECT_FALSE(empty.gap);
}

// A follower reading in small batches while the ring moves gets every line once and in order
// while it keeps up; when it falls behind it is told so and goes on from the oldest line, never
// given a line twice or a part of one.
TEST(LogRingTest, FollowerAcrossGapsAndRestarts) {
  LogRing ring(20);
  std::uint64_t next = 0;
  std::uint64_t appended = 0;
  std::vector<std::uint64_t> seen;
  int gaps = 0;
  auto follow = [&](int reads) {
    for (int r = 0; r < reads; ++r) {
      const LogSnapshot snap = ring.Snapshot();
      const LogSnapshot::Batch batch = snap.After(next, 50);
      if (batch.gap) ++gaps;
      std::string text;
      for (std::string_view piece : snap.Pieces(batch.from, batch.to)) text += piece;
      std::size_t at = 0;
      for (std::uint64_t n = batch.first; n < batch.next(); ++n) {
        const std::size_t nl = text.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        ASSERT_EQ(text.substr(at, nl - at), Line(n, 12 + n % 40));
        if (!seen.empty()) {
          ASSERT_GT(n, seen.back());
        }
        seen.push_back(n);
        at = nl + 1;
      }
      ASSERT_EQ(at, text.size());
      next = batch.next();
    }
  };
  auto append = [&](int count) {
    for (int i = 0; i < count; ++i, ++appended) ring.Append(Line(appended, 12 + appended % 40) + "\n");
  };
  append(5);
  follow(10);  // keeps up
  EXPECT_EQ(seen.size(), 5u);
  append(15);
  follow(20);
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(gaps, 0);
  append(100);  // far behind: lines 20..99 left the ring
  follow(1);
  EXPECT_EQ(gaps, 1);
  EXPECT_EQ(seen[20], appended - 20);  // goes on from the oldest line
  follow(40);
  EXPECT_EQ(seen.back(), appended - 1);
  EXPECT_EQ(gaps, 1);

  // A cursor from another ring (a restarted program) beyond this one's end: starts over.
  LogRing restarted(20);
  for (int i = 0; i < 3; ++i) restarted.Append("again\n");
  const LogSnapshot::Batch batch = restarted.Snapshot().After(next, 1 << 20);
  EXPECT_TRUE(batch.gap);
  EXPECT_EQ(batch.first, 0u);
  EXPECT_EQ(batch.count, 3u);
}

// Snapshots taken and dropped on other threads while one thread appends: blocks go back and are
// written again with no reader seeing a changed byte (what ThreadSanitizer checks here).
TEST(LogRingTest, ReadersOnOtherThreadsWhileBlocksAreReused) {
  LogRing ring(30);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const LogSnapshot snap = ring.Snapshot();
        std::string text;
        for (std::size_t i = 0; i < snap.lines(); ++i) {
          const std::uint64_t n = snap.first_line() + i;
          text.resize(snap.LineOffset(i + 1) - snap.LineOffset(i));
          text.resize(snap.Read(snap.LineOffset(i), text.data(), text.size()));
          if (text != Line(n, 3000 + n % 7) + "\n") ++bad;
        }
      }
    });
  }
  for (std::uint64_t n = 0; n < 3000; ++n) ring.Append(Line(n, 3000 + n % 7) + "\n");
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace utils
