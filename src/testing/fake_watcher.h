#pragma once
// A StatusNotifierWatcher for tests, on a connection of its own to a given bus: it takes the name
// org.kde.StatusNotifierWatcher, records every item registration, and can be stopped and started
// again to act like a desktop panel that restarts. It can also be told to fail registrations,
// like a watcher whose name is owned before its object exists.
//
// Threads: Start/Stop from one thread; the queries from any thread. Failure: Start returns an
// error when the bus or the name is not available.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "utils/base/mutex.h"
#include "utils/base/result.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace testkit {

class BusLoopThread;

class FakeWatcher {
 public:
  explicit FakeWatcher(std::string bus_address);
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  utils::Status Start();
  // Closes the watcher's connection, so its name loses its owner. The registry is emptied; the
  // record of registration calls is kept.
  void Stop();

  // The next `n` registrations fail with org.freedesktop.DBus.Error.UnknownMethod.
  void FailNextRegistrations(int n);

  // Every successful registration so far, across restarts, as "<bus name><object path>".
  std::vector<std::string> Registrations() const;
  // Registration calls that were made to fail.
  int FailedRegistrations() const;
  // Waits until at least `n` successful registrations were recorded.
  bool WaitForRegistrations(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Register(sdbus::IObject& object);

  const std::string bus_address_;
  mutable utils::Mutex mutex_;
  mutable std::condition_variable_any cv_;
  std::vector<std::string> registrations_ GUARDED_BY(mutex_);
  std::vector<std::string> registry_ GUARDED_BY(mutex_);
  int fail_next_ GUARDED_BY(mutex_) = 0;
  int failed_ GUARDED_BY(mutex_) = 0;

  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::unique_ptr<BusLoopThread> loop_;
};

}  // namespace testkit
