#include "utils/output_reader.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "utils/log.h"

namespace utils {

std::atomic<bool> IsModuleProcessing{false};
std::atomic<bool> IsConnectedToServer{false};

namespace {

constexpr std::string_view kProcessingKey = "isModuleProcessing";
constexpr std::string_view kConnectedKey = "isConnectedToServer";

bool Contains(const char* data, std::size_t size, std::string_view needle) {
  return ::memmem(data, size, needle.data(), needle.size()) != nullptr;
}

// Appends the offsets in data[0, size) where `key` begins.
void FindKey(const char* data, std::size_t size, std::string_view key,
             std::vector<std::size_t>& hits) {
  const std::size_t last = key.size() - 1;
  std::size_t pos = 0;
#if defined(__SSE2__)
  // Compare 16 candidate positions at once on the key's first and last byte, and check the rest
  // only where both match (rare in log text). Far cheaper per byte than a general search.
  const __m128i first_byte = _mm_set1_epi8(key.front());
  const __m128i last_byte = _mm_set1_epi8(key.back());
  for (; pos + last + 16 <= size; pos += 16) {
    const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + last));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(at_first, first_byte), _mm_cmpeq_epi8(at_last, last_byte))));
    while (mask != 0) {
      const std::size_t at = pos + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(data + at + 1, key.data() + 1, last - 1) == 0) hits.push_back(at);
      mask &= mask - 1;
    }
  }
#endif
  while (pos + key.size() <= size) {
    const void* hit = ::memmem(data + pos, size - pos, key.data(), key.size());
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    hits.push_back(at);
    pos = at + 1;
  }
}

// Appends where either key begins in data[from, size), as offsets from data.
void FindKeys(const char* data, std::size_t from, std::size_t size,
              std::vector<std::size_t>& hits) {
  const std::size_t before = hits.size();
  FindKey(data + from, size - from, kProcessingKey, hits);
  FindKey(data + from, size - from, kConnectedKey, hits);
  for (std::size_t i = before; i < hits.size(); ++i) hits[i] += from;
  std::sort(hits.begin(), hits.end());
}

constexpr std::size_t kLongestKey = std::max(kProcessingKey.size(), kConnectedKey.size());

bool MentionsStatusKey(std::string_view text) {
  return Contains(text.data(), text.size(), kProcessingKey) ||
         Contains(text.data(), text.size(), kConnectedKey);
}

}  // namespace

LineSplitter::LineSplitter() : buf_(kCarryMax + kReadChunk) {}

std::span<char> LineSplitter::Tail() { return {buf_.data() + used_, buf_.size() - used_}; }

void LineSplitter::Commit(std::size_t n, const Sink& sink) {
  const char* data = buf_.data();
  const std::size_t carried = used_;  // the unfinished line: no line end in it
  const std::size_t end = used_ + n;
  std::size_t start = 0;
  lines_.clear();
  // One search of the read for the two keys is far cheaper than one per line, and most reads
  // hold no status line at all. Keys in the carried bytes were found by earlier reads; only a key
  // that the new bytes complete can be new, so tiny reads of a long line stay linear.
  FindKeys(data, carried > kLongestKey - 1 ? carried - (kLongestKey - 1) : 0, end, key_hits_);
  auto next_hit = key_hits_.begin();
  while (true) {
    const std::size_t from = std::max(start, carried);
    const void* hit = std::memchr(data + from, '\n', end - from);
    if (hit == nullptr) break;
    const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    std::size_t len = nl - start;
    if (len > 0 && data[start + len - 1] == '\r') --len;
    const bool long_line = in_long_ || len > kMaxWorkerLineBytes;
    while (len > kMaxWorkerLineBytes) {
      lines_.push_back({{data + start, kMaxWorkerLineBytes}, true});
      start += kMaxWorkerLineBytes;
      len -= kMaxWorkerLineBytes;
    }
    while (next_hit != key_hits_.end() && *next_hit < start) ++next_hit;
    const bool may_be_status = next_hit != key_hits_.end() && *next_hit < start + len;
    lines_.push_back({{data + start, len}, long_line, may_be_status, start + len == nl});
    in_long_ = false;
    start = nl + 1;
  }
  // No line end in the rest: hand out pieces once it certainly is longer than a
  // line may be.
  while (end - start > kCarryMax) {
    lines_.push_back({{data + start, kMaxWorkerLineBytes}, true});
    start += kMaxWorkerLineBytes;
    in_long_ = true;
  }
  if (!lines_.empty()) sink(lines_);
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

void ApplyStatusLine(std::string_view line) {
  // The parser takes a NUL byte for the end of its input and would accept the JSON before it;
  // no JSON text holds one, so such a line changes nothing.
  if (line.find('\0') != std::string_view::npos) return;
  // nlohmann keeps the last value of a repeated key, which is the protocol's
  // rule.
  nlohmann::json status = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (status.is_discarded() || !status.is_object()) return;
  if (auto it = status.find("isModuleProcessing"); it != status.end() && it->is_boolean()) {
    IsModuleProcessing.store(it->get<bool>());
  }
  if (auto it = status.find("isConnectedToServer"); it != status.end() && it->is_boolean()) {
    IsConnectedToServer.store(it->get<bool>());
  }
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
  pollfd fds[2] = {{fd, POLLIN, 0}, {drain_fd, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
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
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::span<char> tail = splitter.Tail();
      ssize_t n = ::read(fd, tail.data(), tail.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      splitter.Commit(static_cast<std::size_t>(n), sink);
    }
  }
  splitter.Finish(sink);
}

}  // namespace utils
