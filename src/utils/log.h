#pragma once
// The application log. Every line of both programs goes through Log: it is written to standard
// output at once and appended to the window log, an in-memory record of the most recent lines
// that feeds the Logs tab and the web log page.
//
// Thread-safety: every function may be called from any thread at any time, also before the
// runtime settings exist. Each line appears whole and exactly once on standard output and in the
// window log; readers always see the window log as it stood after some finished call.
//
// Cost: a call is O(length of the line) amortised, whatever the window log holds; the window log
// keeps lines, not one text that is re-split at every call.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
// lines, each followed by "\n". The worker's output reader writes straight from its read buffer
// this way instead of copying every line once more.
void LogLinesFrom(std::span<const std::string_view> lines, std::span<const iovec> output);

// The whole window log text (`WindowLogStr`): every line followed by "\n"; empty at start.
std::string WindowLogStr();

// A counter bumped after every append to the window log: equal values mean an unchanged text, so a
// reader can keep its last copy. Read it before WindowLogStr(); the text is then at least as new.
std::uint64_t WindowLogGeneration();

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

}  // namespace utils
