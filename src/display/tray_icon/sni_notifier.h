#pragma once
// Desktop notifications through the freedesktop Notifications service, sent on the tray's own
// bus connection (no library of its own, no second connection).
//
// Bodies carry outside text (paths, the module's error messages); a service that reads markup
// in bodies ("body-markup" among its capabilities, asked once at construction) gets them with
// "&", "<" and ">" escaped, so they show as written. Until the service has answered, bodies are
// escaped: most services read markup.
//
// Each Send is one asynchronous Notify call with a short timeout: it never waits for the
// service, and its answer (or error) is read by the tray loop and dropped. With no service on
// the bus the call fails at once and nothing else happens: the event that caused it has already
// been logged by whoever published it.
//
// Ownership: borrows the connection, which must outlive this object. Threads: any thread; the
// image is guarded. Failure: the constructor throws sdbus::Error (the caller goes on without
// notifications); Send never fails visibly.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "display/ico/ico_decode.h"
#include "utils/base/mutex.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace display {

struct DesktopNotification {
  std::string app_name;
  std::string summary;
  std::string body;
};

// `text` with "&", "<" and ">" as the entities a markup-reading service shows as those characters.
std::string EscapeNotificationMarkup(std::string_view text);

class SniNotifier {
 public:
  explicit SniNotifier(sdbus::IConnection& connection);
  ~SniNotifier();
  SniNotifier(const SniNotifier&) = delete;
  SniNotifier& operator=(const SniNotifier&) = delete;

  // The picture sent with every notification (the tray icon), as the `image-data` hint.
  void SetImage(const IcoImage& image);
  // Waits up to `wait` for the service's answer (never on the bus loop's thread): for a program
  // about to end, whose message would otherwise die unsent.
  void Send(const DesktopNotification& notification, std::chrono::milliseconds wait = {});

 private:
  std::unique_ptr<sdbus::IProxy> proxy_;
  utils::Mutex mutex_;
  std::optional<IcoImage> image_ GUARDED_BY(mutex_);
  // The service's answer to GetCapabilities: whether it reads markup in bodies. Shared with the
  // reply handler, which the bus loop may run after this object is gone.
  std::shared_future<bool> reads_markup_;
};

}  // namespace display
