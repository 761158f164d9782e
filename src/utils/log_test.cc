/*
 * Tests the window log through its public calls: a table for TrimToLastNLines, one test that fills
 * the process-wide window log past its limit while standard output is redirected to a pipe, and
 * one with concurrent writers and a reader. The window log is shared across tests and never
 * cleared, so each test restores standard output afterwards and the last test skips lines the
 * earlier one left.
 */
#include "utils/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

// Pieces count the empty one after a final newline: "a\nb\nc\n" splits into a, b, c and "", so its
// last three are "b\nc\n".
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
  // The 6000 lines (about 60 KB) are never read back, so the pipe is enlarged to hold them.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  SetLogOutputFdForTesting(fds[1]);

  EXPECT_EQ(WindowLogStr(), "");
  EXPECT_EQ(WindowLogTail(500), "");

  Log("x\ny");
  Log("");
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  // Log("x\ny") writes "x\ny\n" and Log("") writes "\n"; the window log keeps x, y and an empty
  // line.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "x\ny\n\n");
  EXPECT_EQ(WindowLogStr(), "x\ny\n\n");

  std::string expected = WindowLogStr();
  for (int i = 0; i < 6000; ++i) {
    std::string line = "line " + std::to_string(i);
    Log(line);
    expected += line + "\n";
  }
  std::string text = WindowLogStr();
  // 6003 lines were logged but only the newest 4999 stay, the same as the last 5000 pieces.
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
  // Each line a reader sees must be exactly 100 copies of one letter, so any interleaving within a
  // line fails.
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

}  // namespace
}  // namespace utils
