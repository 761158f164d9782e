#pragma once
// The tray icon as an org.kde.StatusNotifierItem object at /StatusNotifierItem: an item whose
// menu is at the given dbusmenu path (ItemIsMenu, so hosts that honour it open the menu on a left
// click), with a stable Id, a title, a tooltip (title and description, also the accessible
// description) and the icon both as ARGB32 pixmaps and by name in an icon theme folder. Changes
// are announced with NewTitle, NewToolTip and NewIcon. Activate (a left click on hosts that do
// not open the menu themselves) succeeds and is handed to `on_activate` after its answer; an
// activation token a host provides is stored (activation_token.h).
//
// The pictures are the bulk of the item's answers (up to a few hundred KiB for a GetAll, with a
// 256 px image). While the bus is behind in reading our answers (a flood of calls), a call that
// would add pictures gets org.freedesktop.DBus.Error.LimitsExceeded instead: always while
// answers wait in this process, and while several wait unread in the socket, beyond a burst of
// eight answers and then one in 100 ms. So the answers waiting for the bus stay few, a panel's
// next call is answered at once, and the watcher and hosts that all read the item as it
// appears (a burst, not a flood) are each served. A host refused so may keep the pictures it had
// (the warning icon, say): once the bus has caught up, NewIcon goes out, and it reads them again.
//
// Ownership: the item's state lives here from construction; Export puts it on a connection,
// which must outlive this object (destroy the item, or call Unexport, before the connection).
// Threads: Set* from any thread, also while the bus loop runs; property getters run on the loop
// thread. The first refusal starts a thread of the item's own that sends that NewIcon; the
// destructor joins it. Failure: Export throws sdbus::Error; announcements on a lost bus are
// dropped; without that thread (it could not be started) refused hosts are not told again.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display/ico/ico_decode.h"
#include "display/tray_icon/bus_object.h"
#include "utils/base/mutex.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace display {

inline constexpr const char* kSniInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kSniPath = "/StatusNotifierItem";

class SniItem {
 public:
  // `id` must be non-empty and the same on every run: hosts hide items without one and keep
  // per-item settings under it.
  // `on_activate` runs on the bus loop thread and must not block.
  SniItem(std::string id, std::string menu_path, std::function<void()> on_activate);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // Exports the item; once, before the connection's loop runs. Its handlers report their calls
  // to `load`, which must outlive the export. Throws sdbus::Error.
  void Export(sdbus::IConnection& connection, BusLoad* load);
  void Unexport();

  void SetTitle(const std::string& title);
  void SetTooltip(const std::string& tooltip);
  // The tooltip's second line; announced only when it changes.
  void SetTooltipDescription(const std::string& description);
  // `icon_name`: the same picture in the theme folder of SetIconThemePath; empty: none.
  void SetIcon(std::vector<IcoImage> images, std::string icon_name);
  void SetIconThemePath(const std::string& path);

 private:
  void Register(sdbus::IObject& object);
  void Emit(const char* signal);
  // For the pictures' getter (the loop thread): whether to answer with them now.
  bool IconAnswerAllowed();
  // A refused icon answer: wakes the thread that announces NewIcon once the bus caught up.
  void NoteRefusal();
  void FollowRefusals();
  // Waits for a refusal (true) or the destructor (false).
  bool WaitForRefusal();
  // Waits one spacing; false when the destructor asks to stop.
  bool Pause();

  const std::string id_;
  const std::string menu_path_;
  const std::function<void()> on_activate_;
  // Guards the state below; never held while calling into the bus library.
  utils::Mutex mutex_;
  std::string title_ GUARDED_BY(mutex_);
  std::string tooltip_ GUARDED_BY(mutex_);
  std::string tooltip_description_ GUARDED_BY(mutex_);
  std::vector<IcoImage> icon_ GUARDED_BY(mutex_);
  std::string icon_name_ GUARDED_BY(mutex_);
  std::string icon_theme_path_ GUARDED_BY(mutex_);
  // While the bus is behind: answers with pictures in a burst of kIconAnswerBurst at most, then
  // one this often.
  static constexpr std::chrono::milliseconds kIconAnswerSpacing{100};
  static constexpr int kIconAnswerBurst = 8;
  // When the burst is whole again: each answer moves it one spacing on. The loop thread's.
  std::chrono::steady_clock::time_point icon_answers_paid_;
  BusObject object_;
  // Never held while calling into the bus library (the loop thread takes it in a getter).
  utils::Mutex refusal_mutex_;
  std::condition_variable_any refusal_cv_;
  bool refused_ GUARDED_BY(refusal_mutex_) = false;
  bool stop_ GUARDED_BY(refusal_mutex_) = false;
  std::once_flag refusal_thread_started_;
  std::thread refusal_thread_;  // started by the first refusal, joined by the destructor
};

}  // namespace display
