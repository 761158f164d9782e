#pragma once
// A tray service for tests of the code above the tray (the menu wiring, the icon updater): it
// records the title, tooltip, every icon set and the menu, and lets the test click items by
// title, with no bus. Run behaves like the real one: on_ready on a thread of its own, then it
// waits for Quit and runs on_exit.
//
// Threads: every member may be called from any thread. Failure: SetIcon refuses empty bytes (the
// real service refuses anything it cannot decode) and keeps the current icon.
// Lifetime: destroy after Run returned; the destructor joins the on_ready thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "display/tray_icon/tray_service.h"
#include "utils/base/mutex.h"

namespace testkit {

class FakeTrayService final : public display::TrayService {
 public:
  struct Item {
    display::MenuItemId id;
    std::string title;
    std::string tooltip;
    std::optional<bool> checked = std::nullopt;  // nullopt: no check mark
    bool operator==(const Item&) const = default;
  };

  FakeTrayService() = default;
  ~FakeTrayService() override;

  utils::Status Run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void Quit() override;
  void SetTitle(const std::string& title) override;
  void SetTooltip(const std::string& tooltip) override;
  void SetTooltipDescription(const std::string& description) override;
  bool IconShown() const override;
  void SetIconShownListener(std::function<void()> listener) override;
  utils::Status SetIcon(std::span<const std::uint8_t> ico_bytes,
                        const std::string& icon_name) override;
  void SetIconThemePath(const std::string& path) override;
  display::MenuItemId AddMenuItem(const std::string& title, const std::string& tooltip) override;
  void SetMenuItemTitle(display::MenuItemId id, const std::string& title) override;
  void SetMenuItemTooltip(display::MenuItemId id, const std::string& tooltip) override;
  display::MenuItemId AddCheckMenuItem(const std::string& title, const std::string& tooltip,
                                       bool checked) override;
  void SetMenuItemChecked(display::MenuItemId id, bool checked) override;
  void Notify(const display::DesktopNotification& notification, std::chrono::milliseconds wait) override;
  std::optional<display::MenuItemId> WaitForClick() override;

  // What the code under test made of the tray.
  std::string Title() const;
  std::string Tooltip() const;
  std::string TooltipDescription() const;
  std::vector<display::DesktopNotification> Notifications() const;
  std::vector<std::vector<std::uint8_t>> Icons() const;  // every icon accepted, in order
  std::vector<std::string> IconNames() const;           // the name given with each of them
  std::string IconThemePath() const;
  std::vector<Item> Menu() const;
  bool QuitRequested() const;
  // Whether a desktop shows the icon, as IconShown reports it (true until set).
  void SetIconShown(bool shown);

  // Clicks the item now titled `title`, as a panel would; false when there is none.
  bool Click(const std::string& title);
  // A click on the icon itself (the host's Activate).
  void Activate();

 private:
  mutable utils::Mutex mutex_;
  std::condition_variable_any cv_;
  std::string title_ GUARDED_BY(mutex_);
  std::string tooltip_ GUARDED_BY(mutex_);
  std::string tooltip_description_ GUARDED_BY(mutex_);
  std::vector<display::DesktopNotification> notifications_ GUARDED_BY(mutex_);
  std::vector<std::vector<std::uint8_t>> icons_ GUARDED_BY(mutex_);
  std::vector<std::string> icon_names_ GUARDED_BY(mutex_);
  std::string icon_theme_path_ GUARDED_BY(mutex_);
  std::vector<Item> menu_ GUARDED_BY(mutex_);
  std::deque<display::MenuItemId> clicks_ GUARDED_BY(mutex_);
  bool quit_ GUARDED_BY(mutex_) = false;
  bool icon_shown_ GUARDED_BY(mutex_) = true;
  std::function<void()> shown_listener_ GUARDED_BY(mutex_);
  std::thread ready_thread_;
};

}  // namespace testkit
