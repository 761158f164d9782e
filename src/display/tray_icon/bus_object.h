#pragma once
// One object on the tray's bus connection, the part the icon's item and its menu share: Export
// creates it with its members and publishes it, Unexport (or destruction) takes it off the bus,
// and in between announcements go out through Emit.
//
// Ownership: the object lives here while exported; the connection must outlive it (destroy this,
// or call Unexport, before the connection).
// Threads: Export once, before the connection's loop runs; the rest from any thread, also while
// the loop runs. Hold change_mutex() across a change of what an announcement reports and the
// announcement, so hosts see announcements in the order of the changes; bus handlers never take
// it, so holding it while emitting cannot deadlock with the loop (the library holds its own lock
// while it runs our handlers). Unexport takes it too, so an announcement in progress finishes
// first.
// Failure: Export throws sdbus::Error; an announcement on a lost bus is dropped (the loop reports
// the loss, and hosts read everything anew when they come back).

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "utils/base/mutex.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace display {

class BusLoad;

class BusObject {
 public:
  BusObject();
  ~BusObject();
  BusObject(const BusObject&) = delete;
  BusObject& operator=(const BusObject&) = delete;

  // Creates the object at `path`, has `add_members` register its methods, properties and
  // signals, and publishes it; bus handlers report their calls to `load` (when given), which
  // must outlive the export. Throws sdbus::Error.
  void Export(sdbus::IConnection& connection, const std::string& path,
              const std::function<void(sdbus::IObject&)>& add_members, BusLoad* load);
  void Unexport();

  utils::Mutex& change_mutex() { return change_mutex_; }

  // Calls `emit` with the object, if exported. The caller holds change_mutex().
  void Emit(const std::function<void(sdbus::IObject&)>& emit);

  // For bus handlers: one call taken.
  void CountCall();

  // How far the bus is behind in reading our answers: not at all, more than several icon
  // answers wait unread in the socket, or answers wait in this process (the socket is full).
  // Cheap; for bus handlers that would add a large answer. kNone when not exported or the bus is
  // gone.
  enum class Backlog { kNone, kInSocket, kInProcess };
  Backlog OutputBacklog() const;

 private:
  utils::Mutex change_mutex_;
  // Guards the two below; never held while calling into the bus library.
  mutable utils::Mutex mutex_;
  std::unique_ptr<sdbus::IObject> object_ GUARDED_BY(mutex_);
  sdbus::IConnection* connection_ GUARDED_BY(mutex_) = nullptr;
  std::atomic<BusLoad*> load_{nullptr};
};

}  // namespace display
