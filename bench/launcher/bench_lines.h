#pragma once
// The benchmark's worker output: line i (from 0) is exactly kLineBytes bytes including its "\n",
// starts with a grey time stamp in terminal colours, carries a coloured level word (INFO, WARN,
// ERROR, DEBUG in turn) and i in decimal, so a lost, split, reordered or altered line is seen.
// Shared by the writer that produces the lines and the harness that checks them.

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace bench {

inline constexpr std::size_t kLineBytes = 100;
inline constexpr std::size_t kIndexDigits = 10;

// Fills `out` (kLineBytes bytes) with line `i`.
inline void FormatLine(std::size_t i, char* out) {
  // '#' marks the index digits; the rest of the line up to its "\n" is padded with '.'.
  static constexpr std::array<std::string_view, 4> kTemplates = {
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
  std::string_view t = kTemplates[i % kTemplates.size()];
  std::memcpy(out, t.data(), t.size());
  std::memset(out + t.size(), '.', kLineBytes - 1 - t.size());
  out[kLineBytes - 1] = '\n';
  char* digits = out + t.find('#');
  for (std::size_t k = kIndexDigits; k-- > 0;) {
    digits[k] = static_cast<char>('0' + i % 10);
    i /= 10;
  }
}

// The number of lines written before each timing mark: the window log (4999 lines) fills during
// the first phase and is full during the second, which has the same length.
inline constexpr std::size_t kWindowLogLines = 4999;

}  // namespace bench
