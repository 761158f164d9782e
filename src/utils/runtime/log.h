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
// Storage: the window log is a LogRing (log_ring.h) of the last kWindowLogLimit - 1 lines: one
// copy of each call's bytes, one position per line, block memory reused as the log moves.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/runtime/log_ring.h"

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

// The process-wide window log, for readers (appending goes through Log, which also writes the
// lines out).
const LogRing& WindowLog();

// WindowLog().Snapshot(): the window log as it stands now.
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

// WindowLog().CapacityForTesting(): 0 before the first line.
std::size_t WindowLogCapacityForTesting();

}  // namespace utils
