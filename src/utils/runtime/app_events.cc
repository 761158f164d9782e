#include "utils/runtime/app_events.h"

#include <condition_variable>
#include <deque>
#include <utility>

#include "utils/base/mutex.h"

namespace utils {
namespace {

// A start failure, a stop and a failed save or two: more would only repeat themselves.
constexpr std::size_t kMaxKept = 8;

// Held while the listener runs, so a replaced listener is never called afterwards. Events are
// rare (a few per run), so serialising them costs nothing.
struct Hub {
  Mutex mu;
  std::condition_variable_any cv;
  AppEventListener listener GUARDED_BY(mu);
  std::deque<AppEvent> kept GUARDED_BY(mu);
  bool expected GUARDED_BY(mu) = false;
};

Hub& TheHub() {
  static Hub* hub = new Hub;  // used by threads up to the process's _exit: never destroyed
  return *hub;
}

}  // namespace

void ExpectAppEventListener(bool expected) {
  Hub& hub = TheHub();
  MutexLock lock(&hub.mu);
  hub.expected = expected;
  if (!expected) hub.kept.clear();
  hub.cv.notify_all();
}

void SetAppEventListener(AppEventListener listener) {
  Hub& hub = TheHub();
  MutexLock lock(&hub.mu);
  hub.listener = std::move(listener);
  if (hub.listener) {
    for (const AppEvent& event : hub.kept) hub.listener(event);
    hub.kept.clear();
  }
  hub.cv.notify_all();
}

void PublishAppEvent(const AppEvent& event) {
  Hub& hub = TheHub();
  MutexLock lock(&hub.mu);
  if (hub.listener) {
    hub.listener(event);
  } else if (hub.expected && hub.kept.size() < kMaxKept) {
    hub.kept.push_back(event);
  }
}

void AwaitAppEvents(std::chrono::milliseconds timeout) {
  Hub& hub = TheHub();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&hub.mu);
  while (!hub.kept.empty()) {
    if (hub.cv.wait_until(hub.mu, deadline) == std::cv_status::timeout) return;
  }
}

}  // namespace utils
