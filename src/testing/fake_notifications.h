#pragma once
// A desktop notification service for tests, on a connection of its own to a given bus: it takes
// the name org.freedesktop.Notifications and records every Notify call.
//
// Threads: Start from one thread; the queries from any thread. Failure: Start returns an error
// when the bus or the name is not available.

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

struct RecordedNotification {
  std::string app_name;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> hint_names;  // sorted
  int image_width = 0;                  // from the image-data hint; 0 without one
  int image_height = 0;
  std::vector<std::uint8_t> image_first_pixel;  // R, G, B, A
};

class FakeNotifications {
 public:
  // `capabilities`: what GetCapabilities answers.
  explicit FakeNotifications(std::string bus_address,
                             std::vector<std::string> capabilities = {"body"});
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  utils::Status Start();

  std::vector<RecordedNotification> Received() const;
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  const std::string bus_address_;
  const std::vector<std::string> capabilities_;
  mutable utils::Mutex mutex_;
  mutable std::condition_variable_any cv_;
  std::vector<RecordedNotification> received_ GUARDED_BY(mutex_);

  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::unique_ptr<BusLoopThread> loop_;
};

}  // namespace testkit
