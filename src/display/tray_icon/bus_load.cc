#include "display/tray_icon/bus_load.h"

#include <malloc.h>

#include <utility>

#include "utils/base/thread_start.h"

namespace display {

BusLoad::~BusLoad() {
  {
    utils::MutexLock lock(&mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BusLoad::Count() {
  const std::uint64_t calls = calls_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (calls - trimmed_at_.load(std::memory_order_relaxed) < kBurstCalls ||
      burst_.exchange(true)) {
    return;
  }
  std::call_once(started_, [this] {
    utils::Result<std::thread> thread = utils::StartThread("tray memory", [this] { Run(); });
    if (thread) thread_ = std::move(*thread);
  });
  { utils::MutexLock lock(&mutex_); }  // the thread is waiting, or will see burst_ before it does
  cv_.notify_all();
}

void BusLoad::Run() {
  utils::MutexLock lock(&mutex_);
  for (;;) {
    while (!stop_ && !burst_.load()) cv_.wait(mutex_);
    if (stop_) return;
    // Wait for the burst to end: an interval with hardly any calls.
    std::uint64_t seen = calls_.load();
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + kInterval;
      while (!stop_ && cv_.wait_until(mutex_, until) == std::cv_status::no_timeout) {
      }
      if (stop_) return;
      const std::uint64_t now = calls_.load();
      if (now - seen < kQuietCalls) break;
      seen = now;
    }
    // The answers of the burst are freed by now; glibc keeps their pages otherwise.
    malloc_trim(0);
    trimmed_at_.store(calls_.load());
    burst_.store(false);
  }
}

}  // namespace display
