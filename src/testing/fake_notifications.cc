#include "testing/fake_notifications.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <utility>

#include "testing/bus_loop_thread.h"

namespace testkit {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
using ImageData = sdbus::Struct<std::int32_t, std::int32_t, std::int32_t, bool, std::int32_t,
                                std::int32_t, std::vector<std::uint8_t>>;

}  // namespace

FakeNotifications::FakeNotifications(std::string bus_address,
                                     std::vector<std::string> capabilities)
    : bus_address_(std::move(bus_address)), capabilities_(std::move(capabilities)) {}

// Stops the loop thread first, because its handlers use this object and it borrows the connection;
// the object and then the connection are released only after that.
FakeNotifications::~FakeNotifications() {
  loop_.reset();
  object_.reset();
  connection_.reset();
}

utils::Status FakeNotifications::Start() {
  try {
    connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address_);
    object_ = sdbus::createObject(*connection_, kPath);
    object_->registerMethod("Notify").onInterface(kName).implementedAs(
        [this](const std::string& app_name, std::uint32_t, const std::string& app_icon,
               const std::string& summary, const std::string& body,
               const std::vector<std::string>&, const std::map<std::string, sdbus::Variant>& hints,
               std::int32_t) {
          RecordedNotification n{app_name, app_icon, summary, body, {}, 0, 0, {}};
          for (const auto& [name, value] : hints) n.hint_names.push_back(name);
          std::sort(n.hint_names.begin(), n.hint_names.end());
          // The image-data hint is read as (width, height, …, pixel bytes), with the bytes at
          // index 6. At most the first 4 bytes are kept: an empty buffer gives an empty pixel, and
          // 2 bytes give 2.
          if (auto it = hints.find("image-data"); it != hints.end()) {
            const auto image = it->second.get<ImageData>();
            n.image_width = image.get<0>();
            n.image_height = image.get<1>();
            const auto& bytes = image.get<6>();
            n.image_first_pixel.assign(bytes.begin(), bytes.begin() + std::min<std::size_t>(
                                                                          4, bytes.size()));
          }
          std::uint32_t id;
          {
            utils::MutexLock lock(&mutex_);
            received_.push_back(std::move(n));
            // The reply id is the 1-based count after the push, so the first call gets 1 and the
            // third gets 3.
            id = static_cast<std::uint32_t>(received_.size());
          }
          // Notifies after the lock is released, so that WaitForCount can take the mutex at once.
          cv_.notify_all();
          return id;
        });
    object_->registerMethod("GetCapabilities").onInterface(kName).implementedAs([this] {
      return capabilities_;
    });
    object_->finishRegistration();
    connection_->requestName(kName);
  } catch (const std::exception& e) {
    // Any failure, registration or name, drops what was built. The loop is never started, so a
    // failed Start leaves nothing running.
    object_.reset();
    connection_.reset();
    return utils::Error{std::string("fake notifications: ") + e.what()};
  }
  loop_ = std::make_unique<BusLoopThread>(*connection_);
  return utils::Status::Ok();
}

std::vector<RecordedNotification> FakeNotifications::Received() const {
  utils::MutexLock lock(&mutex_);
  return received_;
}

// The deadline is fixed once, so spurious wakeups do not stretch the wait. The result checks the
// count again, so a count reached just at timeout still gives true, and n of 0 gives true at once.
bool FakeNotifications::WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  utils::MutexLock lock(&mutex_);
  while (received_.size() < n) {
    if (cv_.wait_until(mutex_, deadline) == std::cv_status::timeout) break;
  }
  return received_.size() >= n;
}

}  // namespace testkit
