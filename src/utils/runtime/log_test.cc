#include "utils/runtime/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_util.h"

namespace utils {
namespace {

TEST(TrimToLastNLinesTest, Table) {
  struct Case {
    std::string s;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"a\nb\nc\n", 3, "b\nc\n"},  {"a\nb\nc", 2, "b\nc"}, {"a\nb\nc", 1, "c"},
      {"a\nb\nc\n", 1, ""},        {"a\nb\nc\n", 0, ""},   {"", 1, ""},
      {"a\nb\n", 3, "a\nb\n"},     {"a\nb\n", 99, "a\nb\n"}, {"\nx", 1, "x"},
      {"\n\n", 2, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " n=" + std::to_string(c.n));
    EXPECT_EQ(TrimToLastNLines(c.s, c.n), c.want);
  }
}

// One process-wide window log, so the whole life of it is one test.
TEST(LogTest, WindowLogSlidesAndMirrorsStandardOutput) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  SetLogOutputFdForTesting(fds[1]);

  EXPECT_EQ(WindowLogStr(), "");
  EXPECT_EQ(WindowLogTail(500), "");

  Log("x\ny");
  Log("");
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "x\ny\n\n");
  EXPECT_EQ(WindowLogStr(), "x\ny\n\n");

  std::string expected = WindowLogStr();
  for (int i = 0; i < 6000; ++i) {
    std::string line = "line " + std::to_string(i);
    Log(line);
    expected += line + "\n";
  }
  std::string text = WindowLogStr();
  EXPECT_EQ(text, TrimToLastNLines(expected, kWindowLogLimit));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4999);
  for (std::size_t tail : {0u, 1u, 2u, 500u, 4999u, 5000u, 7000u}) {
    EXPECT_EQ(WindowLogTail(tail), TrimToLastNLines(text, tail)) << tail;
  }
  SetLogOutputFdForTesting(STDOUT_FILENO);
  close(fds[0]);
  close(fds[1]);
}

TEST(LogTest, ConcurrentWritersNeverTearLines) {
  int devnull = open("/dev/null", O_WRONLY);
  SetLogOutputFdForTesting(devnull);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      std::string line(100, static_cast<char>('a' + t));
      for (int i = 0; i < 2000; ++i) Log(line);
    });
  }
  std::thread reader([] {
    for (int i = 0; i < 200; ++i) {
      std::string text = WindowLogTail(500);
      std::size_t start = 0, nl;
      while ((nl = text.find('\n', start)) != std::string::npos) {
        std::string_view line(text.data() + start, nl - start);
        start = nl + 1;
        if (line.starts_with("line ")) continue;  // left by the test before
        ASSERT_EQ(line.size(), 100u);
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos);
      }
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  SetLogOutputFdForTesting(STDOUT_FILENO);
  close(devnull);
}

// The ring keeps exactly the last lines whatever their sizes: lines far longer than the ring,
// one call bringing more lines than the window log holds, pieces given apart, lines holding
// "\n". It grows for long lines and gives the memory back once they are gone.
TEST(LogTest, WindowLogRingMatchesTheTextModelThroughGrowthAndShrink) {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  SetLogOutputFdForTesting(devnull);
  std::string expected = WindowLogStr();  // whatever earlier tests left
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    expected = TrimToLastNLines(expected, kWindowLogLimit);
    const std::string text = WindowLogStr();
    ASSERT_EQ(text, expected);
    for (std::size_t n : {1u, 2u, 3u, 500u, 4999u, 5000u, 5001u}) {
      ASSERT_EQ(WindowLogTail(n), TrimToLastNLines(text, n)) << n;
    }
  };

  for (int i = 0; i < 40; ++i) {
    std::string line = std::string(100'000 + i, static_cast<char>('a' + i % 26));
    Log(line);
    expected += line + "\n";
    Log("short " + std::to_string(i));
    expected += "short " + std::to_string(i) + "\n";
  }
  check("long lines");
  const std::size_t grown = WindowLogCapacityForTesting();
  EXPECT_GE(grown, std::size_t{4'000'000});

  Log("one\ntwo\n\nthree");
  expected += "one\ntwo\n\nthree\n";
  check("a line holding newlines");

  // One call with more lines than the window log holds, its bytes in many pieces that do not
  // follow line boundaries.
  std::vector<std::string> owned;
  for (int i = 0; i < 6003; ++i) owned.push_back("batch " + std::to_string(i));
  std::vector<std::string_view> lines(owned.begin(), owned.end());
  std::string bytes;
  for (std::string_view l : lines) bytes += std::string(l) + "\n";
  std::vector<iovec> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += 7777) {
    pieces.push_back({bytes.data() + at, std::min<std::size_t>(7777, bytes.size() - at)});
  }
  const std::uint64_t before = WindowLogGeneration();
  LogLinesFrom(lines, pieces);
  EXPECT_GT(WindowLogGeneration(), before);
  expected += bytes;
  check("one call beyond the limit");

  // Ordinary lines again: the long ones are gone and so is most of their memory.
  for (int i = 0; i < 5000; ++i) {
    std::string line = "again " + std::to_string(i);
    Log(line);
    expected += line + "\n";
  }
  check("short lines after long ones");
  EXPECT_LE(WindowLogCapacityForTesting(), std::size_t{256} * 1024);

  const std::uint64_t settled = WindowLogGeneration();
  (void)WindowLogStr();
  (void)WindowLogTail(10);
  EXPECT_EQ(WindowLogGeneration(), settled);  // reading changes nothing

  SetLogOutputFdForTesting(STDOUT_FILENO);
  close(devnull);
}

// A reader following the log from the positions it was given sees every line once, in order,
// in pieces no larger than it asked for (but never less than a line); a position the log cannot
// continue from starts it over at the oldest line.
TEST(LogTest, WindowLogSinceFollowsFromPositions) {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  SetLogOutputFdForTesting(devnull);
  Log("before");
  const WindowLogSlice all = WindowLogSince(0, SIZE_MAX);
  EXPECT_EQ(all.text, WindowLogStr());
  EXPECT_FALSE(all.more);
  const std::uint64_t mark = all.end;

  Log("alpha");
  Log("b\nc");
  Log(std::string(300, 'x'));
  std::string followed;
  std::uint64_t at = mark;
  for (int reads = 0;; ++reads) {
    ASSERT_LT(reads, 10);
    const WindowLogSlice slice = WindowLogSince(at, 4);
    ASSERT_EQ(slice.from, at);
    EXPECT_LE(slice.text.size(), std::max<std::size_t>(4, slice.text.find('\n') + 1));
    EXPECT_EQ(slice.end - slice.from, slice.text.size());
    followed += slice.text;
    at = slice.end;
    if (!slice.more) break;
  }
  EXPECT_EQ(followed, "alpha\nb\nc\n" + std::string(300, 'x') + "\n");

  const WindowLogSlice caught_up = WindowLogSince(at, SIZE_MAX);
  EXPECT_EQ(caught_up.text, "");
  EXPECT_EQ(caught_up.from, at);
  EXPECT_FALSE(caught_up.more);

  const std::string whole = WindowLogStr();
  for (std::uint64_t foreign : {mark + 1, at + 1, at + 1'000'000}) {
    const WindowLogSlice restarted = WindowLogSince(foreign, SIZE_MAX);
    EXPECT_NE(restarted.from, foreign);
    EXPECT_EQ(restarted.text, whole) << foreign;
  }

  // Once the lines after a position have left the window log, the position starts over too.
  for (std::size_t i = 0; i < kWindowLogLimit; ++i) Log("filler " + std::to_string(i));
  const WindowLogSlice dropped = WindowLogSince(mark, SIZE_MAX);
  EXPECT_NE(dropped.from, mark);
  EXPECT_EQ(dropped.text, WindowLogStr());

  SetLogOutputFdForTesting(STDOUT_FILENO);
  close(devnull);
}

// Given a thread blocked writing to an output nobody reads, a thread that stopped waiting for
// the output still logs at once: its line enters the window log, is left out of the stalled
// output, and does not cut into the line being written.
TEST(LogTest, AThreadThatStoppedWaitingIsNeverHeldByAStalledOutput) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  SetLogOutputFdForTesting(fds[1]);
  const std::string big(1 << 20, 'b');  // far more than the pipe holds: its writer blocks
  std::atomic<bool> big_done{false};
  std::thread writer([&] {
    Log(big);
    big_done = true;
  });
  ASSERT_TRUE(utils::testing::WaitForLogLine(std::string(100, 'b')));

  std::atomic<bool> exit_logged{false};
  std::thread exiting([&] {
    StopWaitingForOutput();
    Log("leaving now");
    exit_logged = true;
  });
  EXPECT_TRUE(
      utils::testing::WaitUntil([&] { return exit_logged.load(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(big_done);
  EXPECT_NE(WindowLogStr().find("\nleaving now\n"), std::string::npos);

  // Drain the output: exactly the big line, whole.
  std::string out;
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  exiting.join();
  writer.join();
  SetLogOutputFdForTesting(STDOUT_FILENO);
  close(fds[1]);
  drain.join();
  close(fds[0]);
  EXPECT_EQ(out, big + "\n");
}

}  // namespace
}  // namespace utils
