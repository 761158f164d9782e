#pragma once
// Keeps the tray item registered with the desktop's StatusNotifierWatcher. Watchers live inside
// panels and shells that restart, and a new watcher starts with an empty registry, so the item
// registers again every time the watcher's bus name gets a new owner. A failed registration is
// retried with a growing delay (1 s doubling to 60 s) while the watcher's name stays owned.
// Whether a watcher is there is reported to `on_watcher` at start and on every owner change, so
// the caller can offer the icon elsewhere meanwhile.
//
// Ownership: borrows the connection, which must outlive this object. Owns one timer thread for
// the retries, joined by the destructor.
// Threads: Start once, before the connection's loop runs (the replies and owner changes arrive on
// the loop thread, and so do the calls of `on_watcher`, which must not block). Destroy after the
// loop has ended.
// Failure: Start throws sdbus::Error when the bus refuses the match rule.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "utils/base/mutex.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace display {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kNoTrayMessage =
    "No system tray is available; the icon will appear when one starts";

class SniRegistration {
 public:
  SniRegistration(sdbus::IConnection& connection, std::function<void(bool present)> on_watcher);
  ~SniRegistration();
  SniRegistration(const SniRegistration&) = delete;
  SniRegistration& operator=(const SniRegistration&) = delete;

  void Start();

 private:
  void OnWatcherOwner(const std::string& new_owner);
  void Register(std::uint64_t generation);
  void OnRegisterReply(std::uint64_t generation, const std::string& error);
  void TimerLoop();

  sdbus::IConnection& connection_;
  const std::function<void(bool)> on_watcher_;
  std::string unique_name_;

  utils::Mutex mutex_;
  std::condition_variable_any cv_;
  // Bumped whenever the watcher's owner changes; replies and retries of an older one are stale.
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::chrono::seconds backoff_ GUARDED_BY(mutex_){1};
  std::optional<std::chrono::steady_clock::time_point> retry_at_ GUARDED_BY(mutex_);
  bool logged_failure_ GUARDED_BY(mutex_) = false;  // one failure line per watcher owner
  bool stop_ GUARDED_BY(mutex_) = false;

  std::unique_ptr<sdbus::IProxy> bus_proxy_;
  std::unique_ptr<sdbus::IProxy> watcher_proxy_;
  std::unique_ptr<void, std::function<void(void*)>> owner_match_;  // an sdbus::Slot
  std::thread timer_;
};

}  // namespace display
