#include "utils/supervision/output_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "utils/runtime/log.h"
#include "utils/supervision/module_state.h"

namespace utils {

std::atomic<bool> IsModuleProcessing{false};
std::atomic<bool> IsConnectedToServer{false};

namespace {

constexpr std::string_view kProcessingKey = "isModuleProcessing";
constexpr std::string_view kConnectedKey = "isConnectedToServer";

bool Contains(const char* data, std::size_t size, std::string_view needle) {
  return ::memmem(data, size, needle.data(), needle.size()) != nullptr;
}

// One pass over each read finds its line ends and where a status key may begin. Both keys begin
// with "is" and an upper-case letter that tells them apart: a position is a candidate when those
// three bytes match, and whole keys are compared only there, after the pass (rare in log text).
// The pass writes positions into plain arrays and calls nothing, so its constants stay in
// registers.
static_assert(kProcessingKey.substr(0, 2) == "is" && kConnectedKey.substr(0, 2) == "is");

std::atomic<bool> sse2_only{false};

struct ScanOut {
  std::uint32_t* newlines;
  std::size_t newline_count = 0;
  std::uint32_t* candidates;
  std::size_t candidate_count = 0;
};

inline void AddBits(unsigned mask, std::size_t pos, std::uint32_t* out, std::size_t& count) {
  while (mask != 0) {
    out[count++] = static_cast<std::uint32_t>(pos + static_cast<std::size_t>(__builtin_ctz(mask)));
    mask &= mask - 1;
  }
}

#if defined(__SSE2__)
// The vector loops take sixteen (SSE2) or thirty-two (AVX2) positions at a time and return where
// they stopped; the caller scans the rest byte by byte.
std::size_t ScanSse2(const char* data, std::size_t pos, std::size_t end, ScanOut& out) {
  const __m128i i = _mm_set1_epi8('i'), s = _mm_set1_epi8('s'), nl = _mm_set1_epi8('\n');
  const __m128i m = _mm_set1_epi8(kProcessingKey[2]), c = _mm_set1_epi8(kConnectedKey[2]);
  for (; pos + 2 + 16 <= end; pos += 16) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + 1));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + 2));
    const __m128i key = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, i), _mm_cmpeq_epi8(b1, s)),
                                      _mm_or_si128(_mm_cmpeq_epi8(b2, m), _mm_cmpeq_epi8(b2, c)));
    AddBits(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b0, nl))), pos, out.newlines,
            out.newline_count);
    AddBits(static_cast<unsigned>(_mm_movemask_epi8(key)), pos, out.candidates,
            out.candidate_count);
  }
  return pos;
}

__attribute__((target("avx2"))) std::size_t ScanAvx2(const char* data, std::size_t pos,
                                                     std::size_t end, ScanOut& out) {
  const __m256i i = _mm256_set1_epi8('i'), s = _mm256_set1_epi8('s');
  const __m256i nl = _mm256_set1_epi8('\n');
  const __m256i m = _mm256_set1_epi8(kProcessingKey[2]), c = _mm256_set1_epi8(kConnectedKey[2]);
  std::uint32_t* newlines = out.newlines;
  std::uint32_t* candidates = out.candidates;
  std::size_t newline_count = out.newline_count, candidate_count = out.candidate_count;
  for (; pos + 2 + 32 <= end; pos += 32) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos + 1));
    const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos + 2));
    const __m256i key =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b0, i), _mm256_cmpeq_epi8(b1, s)),
                         _mm256_or_si256(_mm256_cmpeq_epi8(b2, m), _mm256_cmpeq_epi8(b2, c)));
    AddBits(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b0, nl))), pos, newlines,
            newline_count);
    AddBits(static_cast<unsigned>(_mm256_movemask_epi8(key)), pos, candidates, candidate_count);
  }
  out.newline_count = newline_count;
  out.candidate_count = candidate_count;
  return pos;
}
#endif

// Appends, in increasing order, the offsets in data[pos, end) of every "\n" to out.newlines and
// of every place where a whole key begins to `hits`. `out`'s arrays hold end - pos entries.
void Scan(const char* data, std::size_t pos, std::size_t end, ScanOut& out,
          std::vector<std::size_t>& hits) {
#if defined(__SSE2__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  pos = avx2 && !sse2_only.load(std::memory_order_relaxed) ? ScanAvx2(data, pos, end, out)
                                                           : ScanSse2(data, pos, end, out);
#endif
  for (; pos < end; ++pos) {
    if (data[pos] == '\n') out.newlines[out.newline_count++] = static_cast<std::uint32_t>(pos);
    if (pos + 3 <= end && data[pos] == 'i' && data[pos + 1] == 's' &&
        (data[pos + 2] == kProcessingKey[2] || data[pos + 2] == kConnectedKey[2])) {
      out.candidates[out.candidate_count++] = static_cast<std::uint32_t>(pos);
    }
  }
  for (std::size_t k = 0; k < out.candidate_count; ++k) {
    const std::size_t at = out.candidates[k];
    const std::string_view key = data[at + 2] == kProcessingKey[2] ? kProcessingKey : kConnectedKey;
    if (at + key.size() <= end && std::memcmp(data + at, key.data(), key.size()) == 0) {
      hits.push_back(at);
    }
  }
}

constexpr std::size_t kLongestKey = std::max(kProcessingKey.size(), kConnectedKey.size());

bool MentionsStatusKey(std::string_view text) {
  return Contains(text.data(), text.size(), kProcessingKey) ||
         Contains(text.data(), text.size(), kConnectedKey);
}

}  // namespace

LineSplitter::LineSplitter()
    : buf_(kCarryMax + kReadChunk),
      newlines_(std::make_unique_for_overwrite<std::uint32_t[]>(kScanMax)),
      candidates_(std::make_unique_for_overwrite<std::uint32_t[]>(kScanMax)) {}

std::span<char> LineSplitter::Tail() { return {buf_.data() + used_, buf_.size() - used_}; }

void LineSplitter::Commit(std::size_t n, const Sink& sink) {
  const char* data = buf_.data();
  const std::size_t carried = used_;  // the unfinished line: no line end in it
  const std::size_t end = used_ + n;
  std::size_t start = 0;
  // One pass over the read finds its line ends and the two keys: far cheaper than a search per
  // line, and most reads hold no status line at all. The carried bytes hold no line end, and
  // keys in them were found by earlier reads; only a key that the new bytes complete can be new,
  // so tiny reads of a long line stay linear.
  ScanOut found{newlines_.get(), 0, candidates_.get(), 0};
  Scan(data, carried > kLongestKey - 1 ? carried - (kLongestKey - 1) : 0, end, found, key_hits_);
  auto next_hit = key_hits_.begin();
  // Filled by index: the vector only ever grows, so a warm reader neither allocates nor
  // initialises entries per line.
  const std::size_t bound = found.newline_count + end / kMaxWorkerLineBytes + 2;
  if (lines_.size() < bound) lines_.resize(bound);
  OutputLine* out = lines_.data();
  std::size_t count = 0;
  for (std::size_t k = 0; k < found.newline_count; ++k) {
    const std::size_t nl = found.newlines[k];
    std::size_t len = nl - start;
    if (len > 0 && data[start + len - 1] == '\r') --len;
    const bool long_line = in_long_ || len > kMaxWorkerLineBytes;
    while (len > kMaxWorkerLineBytes) {
      out[count++] = OutputLine{{data + start, kMaxWorkerLineBytes}, true};
      start += kMaxWorkerLineBytes;
      len -= kMaxWorkerLineBytes;
    }
    while (next_hit != key_hits_.end() && *next_hit < start) ++next_hit;
    const bool may_be_status = next_hit != key_hits_.end() && *next_hit < start + len;
    out[count++] = OutputLine{{data + start, len}, long_line, may_be_status, start + len == nl};
    in_long_ = false;
    start = nl + 1;
  }
  // No line end in the rest: hand out pieces once it certainly is longer than a
  // line may be.
  while (end - start > kCarryMax) {
    out[count++] = OutputLine{{data + start, kMaxWorkerLineBytes}, true};
    start += kMaxWorkerLineBytes;
    in_long_ = true;
  }
  if (count > 0) sink(std::span<const OutputLine>(out, count));
  used_ = end - start;
  std::memmove(buf_.data(), data + start, used_);
  std::erase_if(key_hits_, [start](std::size_t at) { return at < start; });
  for (std::size_t& at : key_hits_) at -= start;
}

void LineSplitter::Finish(const Sink& sink) {
  lines_.clear();
  std::size_t start = 0;
  while (used_ - start > kMaxWorkerLineBytes) {
    lines_.push_back({{buf_.data() + start, kMaxWorkerLineBytes}, true});
    start += kMaxWorkerLineBytes;
    in_long_ = true;
  }
  if (used_ > start) lines_.push_back({{buf_.data() + start, used_ - start}, in_long_});
  if (!lines_.empty()) sink(lines_);
  used_ = 0;
  in_long_ = false;
  key_hits_.clear();
}

void UseSse2ScanForTesting(bool sse2_only_scan) { sse2_only.store(sse2_only_scan); }

void ApplyStatusLine(std::string_view line) {
  // The parser takes a NUL byte for the end of its input and would accept the JSON before it;
  // no JSON text holds one, so such a line changes nothing.
  if (line.find('\0') != std::string_view::npos) return;
  // nlohmann keeps the last value of a repeated key, which is the protocol's
  // rule.
  nlohmann::json status = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (status.is_discarded() || !status.is_object()) return;
  bool changed = false;
  if (auto it = status.find("isModuleProcessing"); it != status.end() && it->is_boolean()) {
    changed |= IsModuleProcessing.exchange(it->get<bool>()) != it->get<bool>();
  }
  if (auto it = status.find("isConnectedToServer"); it != status.end() && it->is_boolean()) {
    changed |= IsConnectedToServer.exchange(it->get<bool>()) != it->get<bool>();
  }
  if (changed) NotifyModuleStateChanged();
}

void HandleOutputLines(std::span<const OutputLine> lines) {
  static constexpr char kNewline[] = "\n";
  thread_local std::vector<std::string_view> logged;
  thread_local std::vector<iovec> output;
  logged.clear();
  output.clear();
  for (const OutputLine& line : lines) {
    if (!line.piece && line.may_be_status && MentionsStatusKey(line.text)) {
      ApplyStatusLine(line.text);
      continue;
    }
    logged.push_back(line.text);
    // Lines that follow each other in the read buffer with their line ends go out as one piece,
    // straight from the buffer.
    char* text = const_cast<char*>(line.text.data());
    if (line.newline_follows) {
      if (!output.empty() &&
          static_cast<char*>(output.back().iov_base) + output.back().iov_len == text) {
        output.back().iov_len += line.text.size() + 1;
      } else {
        output.push_back({text, line.text.size() + 1});
      }
    } else {
      output.push_back({text, line.text.size()});
      output.push_back({const_cast<char*>(kNewline), 1});
    }
  }
  if (!logged.empty()) LogLinesFrom(logged, output);
}

void ReadWorkerOutput(int fd, int drain_fd) {
  LineSplitter splitter;
  const LineSplitter::Sink sink = HandleOutputLines;
  // The read end is ours alone, so it may be non-blocking: while the worker writes faster than
  // we forward, each batch costs one read instead of a poll and a read. A short read means the
  // pipe is drained and the next batch is waited for in poll; the end-of-worker signal is also
  // looked at every kReadsBetweenLooks reads, so a descendant that keeps the pipe full cannot
  // hide it.
  const int flags = ::fcntl(fd, F_GETFL);
  const bool non_blocking = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  constexpr int kReadsBetweenLooks = 32;
  constexpr std::size_t kShortRead = 16 * 1024;
  bool wait = true;
  int reads = 0;
  pollfd fds[2] = {{fd, POLLIN, 0}, {drain_fd, POLLIN, 0}};
  while (true) {
    if (wait || !non_blocking || ++reads >= kReadsBetweenLooks) {
      reads = 0;
      const int ready = ::poll(fds, 2, wait || !non_blocking ? -1 : 0);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        // The worker is gone, so all it wrote is in the pipe now: take exactly
        // that much.
        int available = 0;
        if (::ioctl(fd, FIONREAD, &available) != 0) available = 0;
        while (available > 0) {
          std::span<char> tail = splitter.Tail();
          const std::size_t want = std::min(tail.size(), static_cast<std::size_t>(available));
          ssize_t n = ::read(fd, tail.data(), want);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          splitter.Commit(static_cast<std::size_t>(n), sink);
          available -= static_cast<int>(n);
        }
        break;
      }
      if (wait && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    }
    std::span<char> tail = splitter.Tail();
    ssize_t n = ::read(fd, tail.data(), tail.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        wait = true;
        continue;
      }
      break;
    }
    if (n == 0) break;
    wait = static_cast<std::size_t>(n) < kShortRead;
    splitter.Commit(static_cast<std::size_t>(n), sink);
  }
  splitter.Finish(sink);
}

}  // namespace utils
