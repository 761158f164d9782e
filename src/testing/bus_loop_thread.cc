#include "testing/bus_loop_thread.h"

#include <sdbus-c++/sdbus-c++.h>

#include <exception>

namespace testkit {

BusLoopThread::BusLoopThread(sdbus::IConnection& connection)
    : connection_(connection), thread_([this] {
        try {
          connection_.enterEventLoop();
        } catch (const std::exception&) {
          // The bus went away; the test goes on and sees the consequences itself.
        }
      }) {}

BusLoopThread::~BusLoopThread() { Stop(); }

void BusLoopThread::Stop() {
  if (!thread_.joinable()) return;
  connection_.leaveEventLoop();
  thread_.join();
}

}  // namespace testkit
