#pragma once
// Reading the worker's standard output. Lines end at "\n" (a "\r" right before
// it is dropped); status lines (holding `isModuleProcessing` or
// `isConnectedToServer`) set the flags and are never logged; every other line
// goes to Log. The lines that one read brought are logged together with one
// write, so nothing waits for later output.
//
// A line of up to kMaxWorkerLineBytes is logged whole. A longer one is logged
// in pieces of at most that size, so nothing is lost and memory stays bounded;
// pieces are never status lines. Bytes pass unchanged (binary and invalid UTF-8
// included).
//
// Threads: one LineSplitter and one ReadWorkerOutput per worker start, on the
// reader's thread. The status flags may be read from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace utils {

inline constexpr std::size_t kMaxWorkerLineBytes = 65535;

// The worker's last reported state, written by status lines; the supervisor sets both back to
// false at every worker start.
extern std::atomic<bool> IsModuleProcessing;
extern std::atomic<bool> IsConnectedToServer;

struct OutputLine {
  std::string_view text;  // without its line end; valid until the next Commit or Finish
  bool piece = false;     // part of a line longer than kMaxWorkerLineBytes
  // False only when the reader already knows the line holds neither status key.
  bool may_be_status = true;
  // The byte right after `text` is its "\n" (no "\r" was dropped), so the text and its line end
  // can be written out as they stand.
  bool newline_follows = false;
};

class LineSplitter {
 public:
  using Sink = std::function<void(std::span<const OutputLine>)>;

  LineSplitter();

  // Room for the next read; never smaller than kReadChunk.
  std::span<char> Tail();
  // Takes `n` bytes just placed at the start of Tail() and hands every line
  // they complete to `sink` in one call (none when no line was completed).
  void Commit(std::size_t n, const Sink& sink);
  // End of input: what is left without "\n" is a last line, if not empty.
  void Finish(const Sink& sink);

  static constexpr std::size_t kReadChunk = 64 * 1024;

 private:
  // Holding one byte more than a line may have lets a "\r" before a late "\n"
  // still be dropped.
  static constexpr std::size_t kCarryMax = kMaxWorkerLineBytes + 1;

  std::vector<char> buf_;
  std::size_t used_ = 0;  // bytes of the unfinished line at the start of buf_
  bool in_long_ = false;  // pieces of the current line were already handed out
  std::vector<OutputLine> lines_;
  std::vector<std::size_t> key_hits_;  // offsets in buf_ where a status key begins
  // What one pass over a read found: its line ends and the places a key may begin. At most one
  // per byte scanned; only the entries used are ever touched.
  static constexpr std::size_t kScanMax = kCarryMax + kReadChunk;
  std::unique_ptr<std::uint32_t[]> newlines_;
  std::unique_ptr<std::uint32_t[]> candidates_;
};

// The splitter scans reads 32 bytes at a time where the processor has AVX2, else 16 (SSE2).
// Lets tests run the SSE2 path on any machine. Any thread.
void UseSse2ScanForTesting(bool sse2_only);

// Applies one status line: a JSON object's boolean members `isModuleProcessing`
// and `isConnectedToServer` set the flags above; anything else
// changes nothing.
void ApplyStatusLine(std::string_view line);

// Status lines to ApplyStatusLine, all other lines to one LogLines call.
void HandleOutputLines(std::span<const OutputLine> lines);

// Reads `fd` until end of file or a read error. When `drain_fd` (an eventfd)
// becomes readable, the worker has ended: what the pipe holds at that moment is
// read and the reader ends, even if a process the worker left behind still
// holds the pipe open.
void ReadWorkerOutput(int fd, int drain_fd);

}  // namespace utils
