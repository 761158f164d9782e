#pragma once
// Runs a bus connection's event loop on a thread of its own for tests (fake watchers, fake hosts).
// Unlike the library's own loop thread, a bus that goes away ends the loop here instead of
// aborting the process.
//
// Ownership: borrows the connection, which must outlive this object. Threads: one owner; Stop
// (also run by the destructor) must not be called from a handler on the loop thread.

#include <thread>

namespace sdbus {
class IConnection;
}  // namespace sdbus

namespace testkit {

class BusLoopThread {
 public:
  explicit BusLoopThread(sdbus::IConnection& connection);
  ~BusLoopThread();
  BusLoopThread(const BusLoopThread&) = delete;
  BusLoopThread& operator=(const BusLoopThread&) = delete;

  void Stop();

 private:
  sdbus::IConnection& connection_;
  std::thread thread_;
};

}  // namespace testkit
