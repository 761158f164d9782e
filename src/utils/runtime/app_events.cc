#include "utils/runtime/app_events.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace utils {
namespace {

// A start failure, a stop and a failed save or two: more would only repeat themselves.
constexpr std::size_t kMaxKept = 8;

// Held while the listener runs, so a replaced listener is never called afterwards. Events are
// rare (a few per run), so serialising them costs nothing.
struct Hub {
  std::mutex mu;
  std::condition_variable cv;
  AppEventListener listener;
  std::deque<AppEvent> kept;
  bool expected = false;
};

Hub& TheHub() {
  static Hub* hub = new Hub;  // used by threads up to the process's _exit: never destroyed
  return *hub;
}

}  // namespace

void ExpectAppEventListener(bool expected) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mu);
  hub.expected = expected;
  if (!expected) hub.kept.clear();
  hub.cv.notify_all();
}

void SetAppEventListener(AppEventListener listener) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mu);
  hub.listener = std::move(listener);
  if (hub.listener) {
    for (const AppEvent& event : hub.kept) hub.listener(event);
    hub.kept.clear();
  }
  hub.cv.notify_all();
}

void PublishAppEvent(const AppEvent& event) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mu);
  if (hub.listener) {
    hub.listener(event);
  } else if (hub.expected && hub.kept.size() < kMaxKept) {
    hub.kept.push_back(event);
  }
}

void AwaitAppEvents(std::chrono::milliseconds timeout) {
  Hub& hub = TheHub();
  std::unique_lock lock(hub.mu);
  hub.cv.wait_for(lock, timeout, [&] { return hub.kept.empty(); });
}

}  // namespace utils
