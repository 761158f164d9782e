// The benchmark's stand-in for the JavaScript runtime: installed as runtime/<Module>_Runtime, it
// ignores its arguments (the heap option and main.js) and writes bench lines to standard output
// as fast as it can, in 64 KiB writes. Also run on its own, piped into cat, for the baseline.
//
// Environment:
//   KELDO_BENCH_LINES   number of lines (default 2000000)
//   KELDO_BENCH_MODE    "write" (default) or "idle": write three lines, report, then wait until
//                       killed (for the launcher's idle footprint and stop time)
//   KELDO_BENCH_REPORT  a FIFO to write the report line to; without it nothing is measured
//   KELDO_BENCH_WRITER  how each line is made: "block" (default) sends a block of lines
//                       formatted once and only writes each line's number into it, so the writer
//                       costs almost nothing; "template" copies each line from its template;
//                       "printf" formats every field of every line with snprintf. Same bytes.
//
// Timing: at each mark (after kWindowLogLines lines, after twice that, at the end) the writer
// waits until its pipe is empty, that is until the reader has taken every byte, then takes the
// time. So the report measures the reader's pace, whichever program reads. Report line:
//   "<pid> <t_start> <t_mark1> <t_mark2> <t_end> <user_us> <sys_us>\n" (times in ns, monotonic)
// This program writes raw bytes on purpose and does not use the project's log.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_lines.h"

namespace {

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool WriteAll(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Waits until the reader has taken everything from our stdout pipe. Not a pipe (a file,
// /dev/null): nothing to wait for.
void Drain() {
  int pending = 0;
  while (ioctl(STDOUT_FILENO, FIONREAD, &pending) == 0 && pending > 0) {
    timespec pause{0, 20'000};
    nanosleep(&pause, nullptr);
  }
}

void Report(const char* fifo, const std::string& line) {
  if (fifo == nullptr) return;
  int fd = open(fifo, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;  // the harness notices a missing report by its own deadline
  close(fd);
}

}  // namespace

int main() {
  const char* fifo = std::getenv("KELDO_BENCH_REPORT");
  const char* mode = std::getenv("KELDO_BENCH_MODE");
  const char* lines_env = std::getenv("KELDO_BENCH_LINES");
  std::size_t lines = lines_env ? std::strtoull(lines_env, nullptr, 10) : 2'000'000;

  if (mode != nullptr && std::strcmp(mode, "idle") == 0) {
    char line[bench::kLineBytes];
    for (std::size_t i = 0; i < 3; ++i) {
      bench::FormatLine(i, line);
      if (!WriteAll(line, sizeof line)) return 1;
    }
    Drain();
    Report(fifo, std::to_string(getpid()) + " ready\n");
    for (;;) pause();
  }

  enum class Writer { kBlock, kTemplate, kPrintf };
  const char* writer_env = std::getenv("KELDO_BENCH_WRITER");
  const std::string writer_name = writer_env ? writer_env : "block";
  Writer writer = Writer::kBlock;
  if (writer_name == "template") {
    writer = Writer::kTemplate;
  } else if (writer_name == "printf") {
    writer = Writer::kPrintf;
  } else if (writer_name != "block") {
    std::fprintf(stderr, "unknown KELDO_BENCH_WRITER %s\n", writer_name.c_str());
    return 2;
  }

  constexpr std::size_t kChunkLines = 655;  // 65500 bytes per write
  // The block holds lines 0 .. kChunkLines + 2, so a chunk starting at any line i finds lines of
  // the right level from slot i % 4 on.
  std::vector<char> block((kChunkLines + 3) * bench::kLineBytes);
  for (std::size_t k = 0; k < kChunkLines + 3; ++k) {
    bench::FormatLine(k, block.data() + k * bench::kLineBytes);
  }
  std::vector<char> chunk(kChunkLines * bench::kLineBytes);
  const std::size_t marks[] = {bench::kWindowLogLines, 2 * bench::kWindowLogLines};
  std::int64_t mark_ns[2] = {0, 0};
  std::size_t next_mark = 0;

  std::int64_t start = NowNs();
  std::size_t i = 0;
  while (i < lines) {
    std::size_t n = 0;
    // A chunk never crosses a mark, so the mark is taken after exactly that many lines.
    std::size_t limit = std::min(lines, i + kChunkLines);
    if (next_mark < 2 && marks[next_mark] < limit) limit = marks[next_mark];
    const char* out = chunk.data();
    if (writer == Writer::kBlock) {
      char* base = block.data() + (i % 4) * bench::kLineBytes;
      for (; i < limit; ++i, ++n) {
        bench::PutIndex(i, base + n * bench::kLineBytes + bench::IndexOffset(i));
      }
      out = base;
    } else if (writer == Writer::kTemplate) {
      for (; i < limit; ++i, ++n) bench::FormatLine(i, chunk.data() + n * bench::kLineBytes);
    } else {
      for (; i < limit; ++i, ++n) bench::FormatLinePrintf(i, chunk.data() + n * bench::kLineBytes);
    }
    if (!WriteAll(out, n * bench::kLineBytes)) return 1;
    if (next_mark < 2 && i == marks[next_mark]) {
      if (fifo != nullptr) Drain();
      mark_ns[next_mark++] = NowNs();
    }
  }
  if (fifo != nullptr) Drain();
  std::int64_t end = NowNs();

  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  auto us = [](const timeval& tv) { return std::int64_t{tv.tv_sec} * 1'000'000 + tv.tv_usec; };
  Report(fifo, std::to_string(getpid()) + " " + std::to_string(start) + " " +
                   std::to_string(mark_ns[0]) + " " + std::to_string(mark_ns[1]) + " " +
                   std::to_string(end) + " " + std::to_string(us(self.ru_utime)) + " " +
                   std::to_string(us(self.ru_stime)) + "\n");
  return 0;
}
