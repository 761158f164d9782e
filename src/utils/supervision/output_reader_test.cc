#include "utils/supervision/output_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "utils/runtime/log.h"
#include "utils/supervision/module_state.h"

namespace utils {
namespace {

struct Got {
  std::string text;
  bool piece;
  bool operator==(const Got&) const = default;
};

// Feeds `input` to a splitter in reads of `chunk` bytes and collects the lines.
std::vector<Got> Split(const std::string& input, std::size_t chunk, int* sink_calls = nullptr) {
  LineSplitter splitter;
  std::vector<Got> got;
  auto sink = [&](std::span<const OutputLine> lines) {
    if (sink_calls) ++*sink_calls;
    for (const OutputLine& l : lines) got.push_back({std::string(l.text), l.piece});
  };
  for (std::size_t pos = 0; pos < input.size();) {
    std::span<char> tail = splitter.Tail();
    const std::size_t n = std::min({chunk, tail.size(), input.size() - pos});
    std::memcpy(tail.data(), input.data() + pos, n);
    splitter.Commit(n, sink);
    pos += n;
  }
  splitter.Finish(sink);
  return got;
}

TEST(LineSplitterTest, LineEndsWhateverTheReadBoundaries) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<Got> want;
  } cases[] = {
      {"plain", "a\nb\n", {{"a", false}, {"b", false}}},
      {"crlf loses the cr", "a\r\nb\r\n", {{"a", false}, {"b", false}}},
      {"lone cr stays", "a\rb\n\r", {{"a\rb", false}, {"\r", false}}},
      {"empty lines are lines", "\n\n", {{"", false}, {"", false}}},
      {"last piece without newline", "a\nb", {{"a", false}, {"b", false}}},
      {"nothing after the last newline", "a\n", {{"a", false}}},
      {"binary and invalid UTF-8 pass", std::string("\xff\x00\xfe\n", 4),
       {{std::string("\xff\x00\xfe", 3), false}}},
  };
  for (const bool sse2_only : {false, true}) {
    UseSse2ScanForTesting(sse2_only);
    for (const Case& c : cases) {
      for (std::size_t chunk : {1u, 2u, 3u, 1000u}) {
        SCOPED_TRACE(std::string(sse2_only ? "SSE2 " : "") + c.name + " chunk " +
                     std::to_string(chunk));
        EXPECT_EQ(Split(c.in, chunk), c.want);
      }
    }
  }
  UseSse2ScanForTesting(false);
}

TEST(LineSplitterTest, LongLinesAreWholeUpToTheLimitThenPieces) {
  const std::size_t kMax = kMaxWorkerLineBytes;
  const std::string full(kMax, 'x');
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::size_t> sizes;  // of the lines handed out, in order
    std::vector<bool> pieces;
  } cases[] = {
      {"exactly the limit", full + "\n", {kMax}, {false}},
      {"the limit with crlf", full + "\r\n", {kMax}, {false}},
      {"the limit without newline at the end", full, {kMax}, {false}},
      {"one byte over", full + "y\n", {kMax, 1}, {true, true}},
      {"one byte over with crlf", full + "y\r\n", {kMax, 1}, {true, true}},
      {"one byte over at the end", full + "y", {kMax, 1}, {true, true}},
      {"two limits exactly", full + full + "\nz\n", {kMax, kMax, 1}, {true, true, false}},
      {"one MiB", std::string(1 << 20, 'm') + "\n", {}, {}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {7u, 4096u, 65536u, 200000u}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      std::vector<Got> got = Split(c.in, chunk);
      std::string joined;
      for (const Got& g : got) {
        EXPECT_LE(g.text.size(), kMax);
        joined += g.text;
      }
      // Nothing lost: the pieces put together give the input less its line ends.
      std::string expected = c.in;
      std::erase(expected, '\n');
      std::erase(expected, '\r');
      EXPECT_EQ(joined, expected);
      if (c.sizes.empty()) continue;
      ASSERT_EQ(got.size(), c.sizes.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text.size(), c.sizes[i]) << i;
        EXPECT_EQ(got[i].piece, c.pieces[i]) << i;
      }
    }
  }
}

TEST(LineSplitterTest, OneSinkCallPerRead) {
  int calls = 0;
  std::vector<Got> got = Split("a\nb\nc\nd", 1000, &calls);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(calls, 2);  // the read's three lines together, then the last piece at the end
}

class StatusLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    log_read_ = fds[0];
    log_write_ = fds[1];
    SetLogOutputFdForTesting(log_write_);
    IsModuleProcessing = false;
    IsConnectedToServer = false;
  }
  void TearDown() override {
    SetLogOutputFdForTesting(STDOUT_FILENO);
    close(log_read_);
    close(log_write_);
  }
  std::string Logged() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(log_read_, buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  void Handle(std::vector<std::string> lines) {
    std::vector<OutputLine> out;
    for (const std::string& l : lines) out.push_back({l, false});
    HandleOutputLines(out);
  }
  int log_read_ = -1;
  int log_write_ = -1;
};

TEST_F(StatusLineTest, StatusLinesSetFlagsAndAreNeverLogged) {
  Handle({"before", R"({"isModuleProcessing": true})", "after"});
  EXPECT_TRUE(IsModuleProcessing);
  EXPECT_FALSE(IsConnectedToServer);
  // Members not mentioned keep their value.
  Handle({R"({"isConnectedToServer": true})"});
  EXPECT_TRUE(IsModuleProcessing);
  EXPECT_TRUE(IsConnectedToServer);
  Handle({R"({"isModuleProcessing": false, "isConnectedToServer": false})"});
  EXPECT_FALSE(IsModuleProcessing);
  EXPECT_FALSE(IsConnectedToServer);

  // Lines that mention a flag but do not set it: dropped, nothing changes.
  Handle({
      "plain text about isConnectedToServer",
      R"({"isModuleProcessing": "true"})",
      R"({"isModuleProcessing": true} trailing)",
      R"([{"isModuleProcessing": true}])",
      R"({"isModuleProcessing": 1})",
      R"({"nested": {"isModuleProcessing": true}})",
  });
  EXPECT_FALSE(IsModuleProcessing);
  EXPECT_FALSE(IsConnectedToServer);

  // A repeated key: its last occurrence counts.
  Handle({R"({"isModuleProcessing": true, "isModuleProcessing": false})"});
  EXPECT_FALSE(IsModuleProcessing);
  // The match is case-sensitive: this is an ordinary line.
  Handle({R"({"ismoduleprocessing": true})"});
  EXPECT_FALSE(IsModuleProcessing);

  EXPECT_EQ(Logged(), "before\nafter\n{\"ismoduleprocessing\": true}\n");
}

// A status line that changes a flag is one change event for each listener (the tray's icon
// updater, the window host); one that repeats the current values, or sets nothing, is none. A
// removed listener hears nothing more while the others still do.
TEST_F(StatusLineTest, OnlyAChangedFlagIsAnEvent) {
  std::atomic<int> events{0};
  std::atomic<int> other_events{0};
  const ModuleStateListenerId listener = AddModuleStateListener([&] { ++events; });
  const ModuleStateListenerId other = AddModuleStateListener([&] { ++other_events; });
  struct Step {
    const char* line;
    int events;  // in total after the line
  } steps[] = {
      {R"({"isModuleProcessing": true})", 1},
      {R"({"isModuleProcessing": true})", 1},
      {R"({"isModuleProcessing": true, "isConnectedToServer": true})", 2},
      {R"({"isModuleProcessing": false, "isConnectedToServer": false})", 3},
      {R"({"isModuleProcessing": "yes"})", 3},
  };
  for (const Step& step : steps) {
    Handle({step.line});
    EXPECT_EQ(events.load(), step.events) << step.line;
    EXPECT_EQ(other_events.load(), step.events) << step.line;
  }
  RemoveModuleStateListener(other);
  Handle({R"({"isModuleProcessing": true})"});
  EXPECT_EQ(events.load(), 4);
  EXPECT_EQ(other_events.load(), 3);
  RemoveModuleStateListener(listener);
}

// A NUL byte ends the text for the JSON parser, so the JSON before it would pass for the whole
// line; no JSON text holds one, so such a line sets nothing (and, mentioning a flag, is dropped).
TEST_F(StatusLineTest, ANulByteMakesTheLineSetNothing) {
  using namespace std::string_literals;
  Handle({"{\"isModuleProcessing\": true}\0junk"s, "{\"isConnectedToServer\": true}\0"s,
          "{\"isModuleProcessing\": \0true}"s});
  EXPECT_FALSE(IsModuleProcessing);
  EXPECT_FALSE(IsConnectedToServer);
  Handle({R"({"isModuleProcessing": true})"});
  EXPECT_TRUE(IsModuleProcessing);
  EXPECT_EQ(Logged(), "");
}

// The reader finds status keys once per read, at any offset and whatever the read boundaries:
// status lines among many plain ones (a key near a line's end included) are never logged, and
// everything else is logged byte for byte.
TEST_F(StatusLineTest, StatusKeysFoundAnywhereInAReadThroughTheSplitter) {
  std::string input, want;
  for (int i = 0; i < 600; ++i) {
    std::string plain = "INFO line " + std::to_string(i) + std::string(i % 37, '.') + "\r";
    input += plain + "\n";
    want += plain.substr(0, plain.size() - 1) + "\n";
    if (i % 50 == 7) input += std::string(i % 23, ' ') + R"({"isModuleProcessing":true})" + "\n";
    if (i % 50 == 31) input += "text isConnectedToServer\n";
    // Lines that start like a key but are none: ordinary lines.
    if (i % 50 == 43) {
      const std::string near = "isModuleProcessin isConnectedToServe isMx isC " + std::to_string(i);
      input += near + "\n";
      want += near + "\n";
    }
  }
  input += "isConnectedToServer";  // a last line without its end is a line too
  for (const bool sse2_only : {false, true}) {
    for (std::size_t chunk : {1u, 7u, 4096u, 65536u}) {
      SCOPED_TRACE(std::string(sse2_only ? "SSE2 " : "") + std::to_string(chunk));
      UseSse2ScanForTesting(sse2_only);
      IsModuleProcessing = false;
      LineSplitter splitter;
      for (std::size_t pos = 0; pos < input.size();) {
        std::span<char> tail = splitter.Tail();
        const std::size_t n = std::min({chunk, tail.size(), input.size() - pos});
        std::memcpy(tail.data(), input.data() + pos, n);
        splitter.Commit(n, HandleOutputLines);
        pos += n;
      }
      splitter.Finish(HandleOutputLines);
      EXPECT_TRUE(IsModuleProcessing);
      EXPECT_EQ(Logged(), want);
    }
  }
  UseSse2ScanForTesting(false);
}

TEST_F(StatusLineTest, PiecesOfALongLineAreLoggedEvenWithAFlagName) {
  std::string long_line = R"({"isModuleProcessing": true, "pad": ")" +
                          std::string(kMaxWorkerLineBytes, 'p') + "\"}";
  LineSplitter splitter;
  std::string in = long_line + "\n";
  std::memcpy(splitter.Tail().data(), in.data(), in.size());
  splitter.Commit(in.size(), HandleOutputLines);
  EXPECT_FALSE(IsModuleProcessing);
  std::string logged = Logged();
  std::erase(logged, '\n');
  EXPECT_EQ(logged, long_line);
}

// Given a process the worker left behind that still holds the pipe open, the reader ends once the
// worker's end is announced, after handling everything already written.
TEST_F(StatusLineTest, ReaderDrainsAndEndsWhenThePipeStaysOpen) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const int drain = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(drain, 0);
  const std::string written = "one\ntwo\r\nunfinished";
  ASSERT_EQ(write(pipe_fds[1], written.data(), written.size()), (ssize_t)written.size());
  std::thread reader(ReadWorkerOutput, pipe_fds[0], drain);
  const std::uint64_t one = 1;
  ASSERT_EQ(write(drain, &one, sizeof one), (ssize_t)sizeof one);
  reader.join();  // would hang if the reader waited for end of file
  EXPECT_EQ(Logged(), "one\ntwo\nunfinished\n");
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(drain);
}

TEST_F(StatusLineTest, ReaderLogsEverythingUpToEndOfFile) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const int drain = eventfd(0, EFD_CLOEXEC);
  std::thread reader(ReadWorkerOutput, pipe_fds[0], drain);
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_EQ(write(pipe_fds[1], line.data(), line.size()), (ssize_t)line.size());
    expected += line;
  }
  close(pipe_fds[1]);
  // The log pipe is large enough for all of it; read after the reader is done.
  reader.join();
  EXPECT_EQ(Logged(), expected);
  close(pipe_fds[0]);
  close(drain);
}

}  // namespace
}  // namespace utils
