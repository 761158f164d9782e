/*
 * Serves a StatusNotifierWatcher object on a connection of its own. Start opens the connection,
 * registers the methods, properties and signals, publishes the object and takes the name; only
 * after all of that succeeds does it start a loop thread to answer calls. Each
 * RegisterStatusNotifierItem call either uses up one planned failure, or adds a key to both the
 * lasting record and the registry that a restart clears, wakes WaitForRegistrations and emits the
 * registered signal. Stop destroys the loop, then the object, then the connection, so Start can be
 * called again.
 */
#include "testing/fake_watcher.h"

#include <sdbus-c++/sdbus-c++.h>

#include <exception>
#include <utility>

#include "testing/bus_loop_thread.h"

namespace testkit {
namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";

}  // namespace

FakeWatcher::FakeWatcher(std::string bus_address) : bus_address_(std::move(bus_address)) {}

FakeWatcher::~FakeWatcher() { Stop(); }

utils::Status FakeWatcher::Start() {
  // Stop comes first so that a second Start replaces the earlier connection instead of keeping
  // two; the record of registrations survives.
  Stop();
  try {
    connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address_);
    object_ = sdbus::createObject(*connection_, kPath);
    Register(*object_);
    object_->finishRegistration();
    // The name last, as real watchers do: whoever sees it can call at once.
    connection_->requestName(kName);
  } catch (const std::exception& e) {
    // Both pointers are reset so a later Stop or Start finds nothing half-built, and no loop
    // thread is started for a failed Start.
    object_.reset();
    connection_.reset();
    return utils::Error{std::string("fake watcher: ") + e.what()};
  }
  loop_ = std::make_unique<BusLoopThread>(*connection_);
  return utils::Status::Ok();
}

void FakeWatcher::Stop() {
  // The loop thread goes first, so no handler can run while the object and connection it uses are
  // being destroyed.
  loop_.reset();
  object_.reset();
  connection_.reset();
  utils::MutexLock lock(&mutex_);
  registry_.clear();
}

void FakeWatcher::FailNextRegistrations(int n) {
  utils::MutexLock lock(&mutex_);
  // This replaces the count instead of adding to it: a call with 2 and then one with 3 leaves 3
  // planned failures, and a value of 0 or below plans none.
  fail_next_ = n;
}

std::vector<std::string> FakeWatcher::Registrations() const {
  utils::MutexLock lock(&mutex_);
  return registrations_;
}

int FakeWatcher::FailedRegistrations() const {
  utils::MutexLock lock(&mutex_);
  return failed_;
}

// The deadline is fixed before waiting, so wakeups without a new registration do not stretch the
// total wait; the final check counts a registration that arrives just as time runs out.
bool FakeWatcher::WaitForRegistrations(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  utils::MutexLock lock(&mutex_);
  while (registrations_.size() < n) {
    if (cv_.wait_until(mutex_, deadline) == std::cv_status::timeout) break;
  }
  return registrations_.size() >= n;
}

void FakeWatcher::Register(sdbus::IObject& object) {
  // The lambda keeps a raw pointer, which Stop keeps valid by stopping the loop before it destroys
  // the object.
  sdbus::IObject* obj = &object;
  // A leading "/" means an object path on the caller's connection, anything else a bus name
  // whose item sits at the conventional path.
  object.registerMethod("RegisterStatusNotifierItem")
      .onInterface(kName)
      .implementedAs([this, obj](const std::string& service) {
        const std::string sender = obj->getCurrentlyProcessedMessage()->getSender();
        // A caller ":1.42" passing "/Item" is keyed ":1.42/Item", while "org.example.Tray" becomes
        // "org.example.Tray/StatusNotifierItem".
        const std::string key = !service.empty() && service[0] == '/'
                                    ? sender + service
                                    : service + "/StatusNotifierItem";
        {
          utils::MutexLock lock(&mutex_);
          if (fail_next_ > 0) {
            --fail_next_;
            ++failed_;
            // Throwing sends the caller an error reply; nothing is recorded and no signal is sent.
            throw sdbus::Error("org.freedesktop.DBus.Error.UnknownMethod",
                               "the watcher is not ready");
          }
          registrations_.push_back(key);
          registry_.push_back(key);
        }
        cv_.notify_all();
        // The key is recorded before the signal goes out, so a test that saw the signal also finds
        // the key in Registrations.
        obj->emitSignal("StatusNotifierItemRegistered").onInterface(kName).withArguments(key);
      });
  object.registerMethod("RegisterStatusNotifierHost")
      .onInterface(kName)
      .implementedAs([](const std::string&) {});
  object.registerProperty("RegisteredStatusNotifierItems").onInterface(kName).withGetter([this] {
    utils::MutexLock lock(&mutex_);
    return registry_;
  });
  object.registerProperty("IsStatusNotifierHostRegistered").onInterface(kName).withGetter([] {
    return true;
  });
  object.registerProperty("ProtocolVersion").onInterface(kName).withGetter([] {
    return std::int32_t{0};
  });
  object.registerSignal("StatusNotifierItemRegistered")
      .onInterface(kName)
      .withParameters<std::string>();
  object.registerSignal("StatusNotifierItemUnregistered")
      .onInterface(kName)
      .withParameters<std::string>();
  object.registerSignal("StatusNotifierHostRegistered").onInterface(kName);
  object.registerSignal("StatusNotifierHostUnregistered").onInterface(kName);
}

}  // namespace testkit
