#pragma once
// The application log. Every line of both programs goes through Log: it is written to standard
// output at once and appended to the window log, an in-memory record of the most recent lines
// that feeds the Logs tab and the web log page.
//
// Thread-safety: every function may be called from any thread at any time, also before the
// runtime settings exist. Each line appears whole and exactly once in the window log, and whole
// and at most once on standard output (exactly once unless its thread stopped waiting for the
// output, see StopWaitingForOutput); readers always see the window log as it stood after some
// finished call. A stalled standard output (a paused pager, a stuck collector) holds up the
// threads that log, never the readers of the window log.
//
// Storage: the window log holds the last lines' bytes, each line followed by "\n", in a chain of
// fixed-size blocks, plus the positions where the lines start. An append copies its bytes once and
// stores one position per line, whether the log is empty or full; a block is given back as soon
// as the last line in it leaves the log, so the memory held is the live bytes plus at most two
// partly used blocks. A call costs O(its bytes). Blocks are never written where a line already
// is, which lets snapshots (below) share them instead of copying.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Pieces the window log is trimmed to; the empty piece after the last "\n" counts, so it holds
// at most kWindowLogLimit - 1 lines.
inline constexpr std::size_t kWindowLogLimit = 5000;

// Writes `line` + "\n" to standard output in one write and appends it to the window log.
// A line holding "\n" counts as several lines in the window log.
void Log(std::string_view line);

// Logs several lines in order with one write to standard output: what one read of a pipe
// brought. Equivalent to calling Log for each line, except that lines of other threads cannot
// come between them.
void LogLines(std::span<const std::string_view> lines);

// LogLines for a caller that already holds the output bytes: `output` must be exactly the
// lines, each followed by "\n", and no line may hold "\n" (the worker's output reader, which cut
// them there). The bytes go to standard output straight from the caller's buffer and into the
// window log with one copy per piece of `output`, not one per line.
void LogLinesFrom(std::span<const std::string_view> lines, std::span<const iovec> output);

// From now on, Log calls on the calling thread never wait for standard output: a line goes out
// only if, within a short bound, no other line is being written and the output can take it whole
// without blocking; otherwise it is left out of standard output (it still enters the window log).
// For the paths that end the process (termination signal, Exit): call it first, so that an
// output nobody drains cannot keep the worker running. Other threads keep writing as before.
void StopWaitingForOutput();

// Called after every call that appended to the window log, on the appending thread, outside the
// log's locks: lets a reader that follows the log sleep until it grows. It must be quick and must
// not log. One listener; nullptr removes it.
void SetWindowLogListener(void (*listener)());

// For a process that shows another process's log instead of keeping one (the window's process):
// from now on Log and LogLines hand each call's text (its lines, each followed by "\n") to
// `forward`, on the calling thread, instead of writing it and keeping it.
void ForwardLogTo(void (*forward)(std::string_view text));

// The whole window log text (`WindowLogStr`): every line followed by "\n"; empty at start.
std::string WindowLogStr();

// The number of lines ever appended to the window log: raised by every call that appends, never
// goes back. Line number n (0 = the first line ever logged) is in the window log while
// n >= WindowLogGeneration() - its line count. Lock-free.
std::uint64_t WindowLogGeneration();

// An immutable view of the window log as it stood after some finished call: its lines, each
// followed by "\n", and the generation it was taken at. It shares the log's blocks instead of
// copying them, so however many readers hold snapshots, and however the log changes meanwhile,
// the memory they pin is the bytes they show; snapshots of one generation pin the same blocks.
// Copies are cheap (one reference count); any thread may read one, with no lock.
class LogSnapshot {
 public:
  LogSnapshot();  // no lines, generation 0

  // WindowLogGeneration() when it was taken.
  std::uint64_t generation() const;
  // Line number (as for WindowLogGeneration) of its first line: generation() - lines().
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

  struct Data;

 private:
  explicit LogSnapshot(std::shared_ptr<const Data> data);
  friend LogSnapshot WindowLogSnapshot();
  std::shared_ptr<const Data> data_;
};

// The window log as it stands now. Costs O(lines + blocks) under the log's lock, not O(bytes).
LogSnapshot WindowLogSnapshot();

// TrimToLastNLines(WindowLogStr(), n), computed without building the whole text.
std::string WindowLogTail(std::size_t n);

// Splits `s` at every "\n" (k newlines give k + 1 pieces) and returns the last `n` pieces joined
// with "\n". n = 0 gives the empty text.
std::string TrimToLastNLines(std::string_view s, std::size_t n);

// Writes "YYYY/MM/DD hh:mm:ss " (local time) + `text` + "\n" to standard error in one write,
// bypassing the window log: for the rare failure that is reported the runtime library's way.
void WriteStampedToStandardError(std::string_view text);

// Where Log writes; standard output unless a test redirects it. Not thread-safe: set it before
// any thread logs.
void SetLogOutputFdForTesting(int fd);

// The bytes of the blocks the window log holds (0 before the first line; blocks pinned only by
// snapshots do not count): lets tests see it follow what the log holds.
std::size_t WindowLogCapacityForTesting();

}  // namespace utils
