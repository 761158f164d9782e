#include "testing/fake_tray_service.h"

#include <utility>

namespace testkit {

using display::DesktopNotification;
using display::MenuItemId;

FakeTrayService::~FakeTrayService() {
  if (ready_thread_.joinable()) ready_thread_.join();
}

utils::Status FakeTrayService::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  ready_thread_ = std::thread([on_ready = std::move(on_ready)] {
    if (on_ready) on_ready();
  });
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return quit_; });
  }
  if (on_exit) on_exit();
  return utils::Status::Ok();
}

void FakeTrayService::Quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
}

void FakeTrayService::SetTitle(const std::string& title) {
  std::lock_guard lock(mutex_);
  title_ = title;
}

void FakeTrayService::SetTooltip(const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  tooltip_ = tooltip;
}

void FakeTrayService::SetTooltipDescription(const std::string& description) {
  std::lock_guard lock(mutex_);
  tooltip_description_ = description;
}

void FakeTrayService::Notify(const DesktopNotification& notification, std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  notifications_.push_back(notification);
}

utils::Status FakeTrayService::SetIcon(std::span<const std::uint8_t> ico_bytes,
                                       const std::string& icon_name) {
  if (ico_bytes.empty()) return utils::Error{"empty icon"};
  std::lock_guard lock(mutex_);
  icons_.emplace_back(ico_bytes.begin(), ico_bytes.end());
  icon_names_.push_back(icon_name);
  return utils::Status::Ok();
}

void FakeTrayService::SetIconThemePath(const std::string& path) {
  std::lock_guard lock(mutex_);
  icon_theme_path_ = path;
}

MenuItemId FakeTrayService::AddMenuItem(const std::string& title, const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  const MenuItemId id = static_cast<MenuItemId>(menu_.size()) + 1;
  menu_.push_back(Item{id, title, tooltip, std::nullopt});
  return id;
}

void FakeTrayService::SetMenuItemTitle(MenuItemId id, const std::string& title) {
  std::lock_guard lock(mutex_);
  if (id > 0 && static_cast<std::size_t>(id) <= menu_.size()) menu_[id - 1].title = title;
}

void FakeTrayService::SetMenuItemTooltip(MenuItemId id, const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  if (id > 0 && static_cast<std::size_t>(id) <= menu_.size()) menu_[id - 1].tooltip = tooltip;
}

display::MenuItemId FakeTrayService::AddCheckMenuItem(const std::string& title, const std::string& tooltip,
                                             bool checked) {
  std::lock_guard lock(mutex_);
  const display::MenuItemId id = static_cast<display::MenuItemId>(menu_.size()) + 1;
  menu_.push_back(Item{id, title, tooltip, checked});
  return id;
}

void FakeTrayService::SetMenuItemChecked(display::MenuItemId id, bool checked) {
  std::lock_guard lock(mutex_);
  if (id > 0 && static_cast<std::size_t>(id) <= menu_.size() && menu_[id - 1].checked) {
    menu_[id - 1].checked = checked;
  }
}

std::optional<MenuItemId> FakeTrayService::WaitForClick() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return quit_ || !clicks_.empty(); });
  if (quit_) return std::nullopt;
  const MenuItemId id = clicks_.front();
  clicks_.pop_front();
  return id;
}

std::string FakeTrayService::Title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

std::string FakeTrayService::Tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

std::string FakeTrayService::TooltipDescription() const {
  std::lock_guard lock(mutex_);
  return tooltip_description_;
}

std::vector<DesktopNotification> FakeTrayService::Notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::vector<std::uint8_t>> FakeTrayService::Icons() const {
  std::lock_guard lock(mutex_);
  return icons_;
}

std::vector<std::string> FakeTrayService::IconNames() const {
  std::lock_guard lock(mutex_);
  return icon_names_;
}

std::string FakeTrayService::IconThemePath() const {
  std::lock_guard lock(mutex_);
  return icon_theme_path_;
}

std::vector<FakeTrayService::Item> FakeTrayService::Menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

bool FakeTrayService::IconShown() const {
  std::lock_guard lock(mutex_);
  return icon_shown_;
}

void FakeTrayService::SetIconShown(bool shown) {
  // Under the lock, as the real service does: a listener cleared by its owner is never called.
  std::lock_guard lock(mutex_);
  icon_shown_ = shown;
  if (shown_listener_) shown_listener_();
}

void FakeTrayService::SetIconShownListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  shown_listener_ = std::move(listener);
}

bool FakeTrayService::QuitRequested() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

bool FakeTrayService::Click(const std::string& title) {
  {
    std::lock_guard lock(mutex_);
    auto it = menu_.begin();
    while (it != menu_.end() && it->title != title) ++it;
    if (it == menu_.end()) return false;
    clicks_.push_back(it->id);
  }
  cv_.notify_all();
  return true;
}

void FakeTrayService::Activate() {
  {
    std::lock_guard lock(mutex_);
    clicks_.push_back(display::kPrimaryAction);
  }
  cv_.notify_all();
}

}  // namespace testkit
