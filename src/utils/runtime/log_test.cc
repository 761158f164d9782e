#include "utils/runtime/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// A snapshot keeps showing the log as it stood, byte for byte, while the log moves on past all of
// its lines, and tells where each line starts and which line numbers it holds.
TEST(LogTest, SnapshotStaysAsTakenWhileTheLogMovesOn) {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  SetLogOutputFdForTesting(devnull);
  // Lines of a few sizes, some longer than a block, so lines and pieces cross block edges.
  for (int i = 0; i < 300; ++i) {
    Log(std::string(static_cast<std::size_t>(i * 997 % 150'000), static_cast<char>('a' + i % 26)));
  }
  const std::string text = WindowLogStr();
  const std::uint64_t generation = WindowLogGeneration();
  const LogSnapshot snap = WindowLogSnapshot();
  EXPECT_EQ(snap.generation(), generation);
  EXPECT_EQ(snap.lines(), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  EXPECT_EQ(snap.first_line(), generation - snap.lines());

  for (int i = 0; i < 6000; ++i) Log("later " + std::to_string(i));
  EXPECT_EQ(WindowLogGeneration(), generation + 6000);
  ASSERT_EQ(snap.size(), text.size());
  EXPECT_EQ(snap.Text(), text);
  std::string joined;
  for (std::string_view piece : snap.Pieces(0, snap.size())) joined += piece;
  EXPECT_EQ(joined, text);
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{150}, snap.lines() - 1}) {
    SCOPED_TRACE(i);
    const std::size_t at = snap.LineOffset(i);
    EXPECT_TRUE(at == 0 || text[at - 1] == '\n');
    EXPECT_EQ(snap.Text(i), text.substr(at));
    std::string part;
    for (std::string_view piece : snap.Pieces(at, at + 70'000)) part += piece;
    EXPECT_EQ(part, text.substr(at, 70'000));
    std::string read(70'000, '\0');
    read.resize(snap.Read(at, read.data(), read.size()));
    EXPECT_EQ(read, text.substr(at, 70'000));
  }
  EXPECT_EQ(snap.LineOffset(snap.lines()), snap.size());
  EXPECT_EQ(snap.Text(snap.lines()), "");
  char byte;
  EXPECT_EQ(snap.Read(snap.size(), &byte, 1), 0u);
  EXPECT_EQ(LogSnapshot().lines(), 0u);
  EXPECT_EQ(WindowLogSnapshot().Text(), WindowLogStr());

  SetLogOutputFdForTesting(STDOUT_FILENO);
  close(devnull);
}

// The log's memory is its live bytes and little more, for the longest lines it holds, and goes
// back as they leave.
TEST(LogTest, MemoryFollowsTheLiveBytes) {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  SetLogOutputFdForTesting(devnull);
  const std::string long_line(64 * 1024, 'x');
  for (int i = 0; i < 4998; ++i) Log(long_line);
  const std::size_t live = WindowLogSnapshot().size();
  EXPECT_GE(live, std::size_t{4998} * (64 * 1024 + 1));
  EXPECT_LE(WindowLogCapacityForTesting(), live + live / 4);

  for (int i = 0; i < 4999; ++i) Log("short");
  EXPECT_LE(WindowLogCapacityForTesting(), std::size_t{128} * 1024);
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
  ASSERT_TRUE(testkit::WaitForLogLine(std::string(100, 'b')));

  std::atomic<bool> exit_logged{false};
  std::thread exiting([&] {
    StopWaitingForOutput();
    Log("leaving now");
    exit_logged = true;
  });
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return exit_logged.load(); }, std::chrono::seconds(10)));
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
