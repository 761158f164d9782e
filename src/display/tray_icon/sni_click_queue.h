#pragma once
// Menu clicks on their way from the bus handler to the listener. The handler must never block,
// so Push only queues; a few clicks are kept for a listener that is busy acting on the last one,
// beyond that new clicks are dropped. Close ends every wait, now and later.
//
// Thread-safety: every member may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "display/tray_icon/tray_service.h"
#include "utils/base/mutex.h"

namespace display {

class SniClickQueue {
 public:
  explicit SniClickQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed; the click is then dropped.
  bool Push(MenuItemId id);
  // The oldest queued click; waits for one. nullopt once closed, even with clicks still queued.
  std::optional<MenuItemId> Wait();
  void Close();

 private:
  const std::size_t capacity_;
  utils::Mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<MenuItemId> clicks_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace display
