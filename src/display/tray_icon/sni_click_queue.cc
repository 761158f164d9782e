#include "display/tray_icon/sni_click_queue.h"

namespace display {

bool SniClickQueue::Push(MenuItemId id) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || clicks_.size() >= capacity_) return false;
    clicks_.push_back(id);
  }
  cv_.notify_one();
  return true;
}

std::optional<MenuItemId> SniClickQueue::Wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return closed_ || !clicks_.empty(); });
  if (closed_) return std::nullopt;
  const MenuItemId id = clicks_.front();
  clicks_.pop_front();
  return id;
}

void SniClickQueue::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace display
