/*
 * A bounded click queue: Push appends under the lock and wakes one waiter, Wait blocks until a
 * click or Close arrives, and Close wakes every waiter.
 */
#include "display/tray_icon/sni_click_queue.h"

namespace display {

bool SniClickQueue::Push(MenuItemId id) {
  {
    utils::MutexLock lock(&mutex_);
    if (closed_ || clicks_.size() >= capacity_) return false;
    clicks_.push_back(id);
  }
  // Notified after the lock is released, so the woken waiter need not block on the mutex.
  cv_.notify_one();
  return true;
}

std::optional<MenuItemId> SniClickQueue::Wait() {
  utils::MutexLock lock(&mutex_);
  while (!closed_ && clicks_.empty()) cv_.wait(mutex_);
  if (closed_) return std::nullopt;
  const MenuItemId id = clicks_.front();
  clicks_.pop_front();
  return id;
}

void SniClickQueue::Close() {
  {
    utils::MutexLock lock(&mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace display
