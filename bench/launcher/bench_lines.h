#pragma once
// The benchmark's worker output: line i (from 0) is exactly kLineBytes bytes including its "\n",
// starts with a grey time stamp in terminal colours, carries a coloured level word (INFO, WARN,
// ERROR, DEBUG in turn) and i in decimal, so a lost, split, reordered or altered line is seen.
// Shared by the writer that produces the lines and the harness that checks them.

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace bench {

inline constexpr std::size_t kLineBytes = 100;
inline constexpr std::size_t kIndexDigits = 10;

// '#' marks the index digits; the rest of the line up to its "\n" is padded with '.'.
inline constexpr std::array<std::string_view, 4> kTemplates = {
    "\x1b[90m12:00:00\x1b[0m \x1b[32mINFO\x1b[0m [transcode] job ########## frame 1200/5400 "
    "fps 59.9 eta 70s ",
    "\x1b[90m12:00:00\x1b[0m \x1b[33mWARN\x1b[0m [transcode] job ########## audio stream 2 has "
    "no language tag ",
    "\x1b[90m12:00:00\x1b[0m \x1b[31mERROR\x1b[0m [health] job ########## checksum mismatch, "
    "file queued again ",
    "\x1b[90m12:00:00\x1b[0m \x1b[36mDEBUG\x1b[0m [worker] job ########## heartbeat, 3 workers "
    "busy, 1 idle ",
};
static_assert([] {
  for (std::string_view s : kTemplates) {
    if (s.size() >= kLineBytes || s.find('#') == std::string_view::npos) return false;
  }
  return true;
}());

// Where the index digits of line i begin.
inline constexpr std::array<std::size_t, 4> kIndexOffsets = [] {
  std::array<std::size_t, 4> at{};
  for (std::size_t k = 0; k < at.size(); ++k) at[k] = kTemplates[k].find('#');
  return at;
}();
inline std::size_t IndexOffset(std::size_t i) { return kIndexOffsets[i % kIndexOffsets.size()]; }

// Writes i as kIndexDigits decimal digits at `digits`, two at a time: cheap enough that a writer
// sending a pre-formatted block costs almost nothing per line.
inline void PutIndex(std::size_t i, char* digits) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  for (std::size_t k = kIndexDigits; k >= 2; k -= 2) {
    const std::size_t rest = i / 100;
    std::memcpy(digits + k - 2, kPairs + 2 * (i - rest * 100), 2);
    i = rest;
  }
}

// Fills `out` (kLineBytes bytes) with line `i`.
inline void FormatLine(std::size_t i, char* out) {
  std::string_view t = kTemplates[i % kTemplates.size()];
  std::memcpy(out, t.data(), t.size());
  std::memset(out + t.size(), '.', kLineBytes - 1 - t.size());
  out[kLineBytes - 1] = '\n';
  PutIndex(i, out + IndexOffset(i));
}

// Line i built the way a logging library builds one, every field through printf: the same bytes
// as FormatLine at a realistic cost per line.
inline void FormatLinePrintf(std::size_t i, char* out) {
  struct Level {
    int colour;
    const char* word;
    const char* tag;
    const char* text;
  };
  static constexpr Level kLevels[] = {
      {32, "INFO", "transcode", "frame 1200/5400 fps 59.9 eta 70s "},
      {33, "WARN", "transcode", "audio stream 2 has no language tag "},
      {31, "ERROR", "health", "checksum mismatch, file queued again "},
      {36, "DEBUG", "worker", "heartbeat, 3 workers busy, 1 idle "},
  };
  const Level& l = kLevels[i % 4];
  const int n = std::snprintf(
      out, kLineBytes, "\x1b[90m%02d:%02d:%02d\x1b[0m \x1b[%dm%s\x1b[0m [%s] job %0*zu %s", 12, 0,
      0, l.colour, l.word, l.tag, static_cast<int>(kIndexDigits), i, l.text);
  std::memset(out + n, '.', kLineBytes - 1 - static_cast<std::size_t>(n));
  out[kLineBytes - 1] = '\n';
}

// The number of lines written before each timing mark: the window log (4999 lines) fills during
// the first phase and is full during the second, which has the same length.
inline constexpr std::size_t kWindowLogLines = 4999;

}  // namespace bench
