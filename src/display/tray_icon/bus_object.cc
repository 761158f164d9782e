#include "display/tray_icon/bus_object.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/ioctl.h>

#include <exception>
#include <utility>

#include "display/tray_icon/bus_load.h"

namespace display {
namespace {

// How much of ours the bus may leave unread before large answers are refused: several icon
// answers. The socket itself takes megabytes (the library enlarges its buffer), and all of it is
// read before a later answer, a panel's menu included.
constexpr int kUnreadLimit = 128 * 1024;

}  // namespace

BusObject::BusObject() = default;

BusObject::~BusObject() { Unexport(); }

void BusObject::Export(sdbus::IConnection& connection, const std::string& path,
                       const std::function<void(sdbus::IObject&)>& add_members,
                       BusLoad* load) {
  load_.store(load);
  auto object = sdbus::createObject(connection, path);
  add_members(*object);
  object->finishRegistration();
  utils::MutexLock lock(&mutex_);
  object_ = std::move(object);
  connection_ = &connection;
}

void BusObject::Unexport() {
  utils::MutexLock change_lock(&change_mutex_);
  std::unique_ptr<sdbus::IObject> object;
  {
    utils::MutexLock lock(&mutex_);
    object = std::move(object_);
    connection_ = nullptr;
  }
  // Destroyed here, outside the lock: that unregisters it with the library.
}

void BusObject::Emit(const std::function<void(sdbus::IObject&)>& emit) {
  sdbus::IObject* object;
  {
    utils::MutexLock lock(&mutex_);
    object = object_.get();  // kept until Unexport, which waits for the caller's change lock
  }
  if (object == nullptr) return;
  try {
    emit(*object);
  } catch (const std::exception&) {
    // The bus is gone; the loop reports that.
  }
}

void BusObject::CountCall() {
  if (BusLoad* load = load_.load()) load->Count();
}

BusObject::Backlog BusObject::OutputBacklog() const {
  sdbus::IConnection* connection;
  {
    utils::MutexLock lock(&mutex_);
    connection = connection_;
  }
  if (connection == nullptr) return Backlog::kNone;
  try {
    const sdbus::IConnection::PollData poll = connection->getEventLoopPollData();
    // The library asks to be told when the socket takes more exactly while output is queued in
    // this process.
    if ((poll.events & POLLOUT) != 0) return Backlog::kInProcess;
    int unread = 0;
    if (ioctl(poll.fd, SIOCOUTQ, &unread) == 0 && unread > kUnreadLimit) return Backlog::kInSocket;
  } catch (const sdbus::Error&) {
    // The bus is gone: nothing waits for it any more.
  }
  return Backlog::kNone;
}

}  // namespace display
