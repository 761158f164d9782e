#pragma once
// The tray connection's load, as its bus handlers see it: they count the calls they take. A flood
// of calls leaves the allocator holding the memory its answers took (freed, but kept in the
// heap); once the calls have been quiet for a moment after a burst, that memory is given back to
// the system. Between bursts the thread here sleeps without waking.
//
// Threads: Count from any thread (bus handlers on the loop thread); the object owns one thread,
// started on the first burst and joined by the destructor. Failure: a thread that cannot be
// started leaves the memory where it is (logged by nothing: the tray works on).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "utils/base/mutex.h"

namespace display {

class BusLoad {
 public:
  BusLoad() = default;
  ~BusLoad();
  BusLoad(const BusLoad&) = delete;
  BusLoad& operator=(const BusLoad&) = delete;

  void Count();

 private:
  void Run();

  // A burst: this many calls since the memory was last given back.
  static constexpr std::uint64_t kBurstCalls = 2000;
  // Quiet: fewer calls than this in one interval.
  static constexpr std::uint64_t kQuietCalls = 50;
  static constexpr std::chrono::milliseconds kInterval{500};

  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> trimmed_at_{0};  // calls_ when the memory was last given back
  std::atomic<bool> burst_{false};
  utils::Mutex mutex_;
  std::condition_variable_any cv_;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::once_flag started_;
  std::thread thread_;
};

}  // namespace display
