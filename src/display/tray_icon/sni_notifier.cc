#include "display/tray_icon/sni_notifier.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <vector>

namespace display {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Long enough for a busy notification daemon, short enough that a hung one never piles up calls.
constexpr auto kCallTimeout = std::chrono::seconds(3);
constexpr auto kCapabilitiesWait = std::chrono::milliseconds(500);

// (width, height, rowstride, has_alpha, bits_per_sample, channels, RGBA bytes).
using ImageData = sdbus::Struct<std::int32_t, std::int32_t, std::int32_t, bool, std::int32_t,
                                std::int32_t, std::vector<std::uint8_t>>;

ImageData ToImageData(const IcoImage& image) {
  // The tray icon is ARGB in byte order; notifications take RGBA.
  std::vector<std::uint8_t> rgba(image.argb.size());
  for (std::size_t i = 0; i + 3 < image.argb.size(); i += 4) {
    rgba[i] = image.argb[i + 1];
    rgba[i + 1] = image.argb[i + 2];
    rgba[i + 2] = image.argb[i + 3];
    rgba[i + 3] = image.argb[i];
  }
  return ImageData(image.width, image.height, image.width * 4, true, 8, 4, std::move(rgba));
}

}  // namespace

std::string EscapeNotificationMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

SniNotifier::SniNotifier(sdbus::IConnection& connection)
    : proxy_(sdbus::createProxy(connection, kService, kPath)) {
  auto answered = std::make_shared<std::promise<bool>>();
  reads_markup_ = answered->get_future().share();
  try {
    proxy_->callMethodAsync("GetCapabilities")
        .onInterface(kService)
        .withTimeout(kCallTimeout)
        .uponReplyInvoke([answered](const sdbus::Error* error, std::vector<std::string> caps) {
          // No answer: no service now; one that comes later is most likely a markup reader.
          const bool markup =
              error != nullptr ||
              std::find(caps.begin(), caps.end(), "body-markup") != caps.end();
          answered->set_value(markup);
        });
  } catch (const std::exception&) {
    answered->set_value(true);
  }
}

SniNotifier::~SniNotifier() = default;

void SniNotifier::SetImage(const IcoImage& image) {
  utils::MutexLock lock(&mutex_);
  image_ = image;
}

void SniNotifier::Send(const DesktopNotification& notification, std::chrono::milliseconds wait) {
  std::map<std::string, sdbus::Variant> hints;
  {
    utils::MutexLock lock(&mutex_);
    if (image_) hints.emplace("image-data", sdbus::Variant(ToImageData(*image_)));
  }
  // The answer comes long before the first event worth a notification; if not (a slow service,
  // or a caller on the bus loop's own thread), the body is escaped, which a markup reader shows
  // right and others still legibly.
  const bool plain = reads_markup_.wait_for(kCapabilitiesWait) == std::future_status::ready &&
                     !reads_markup_.get();
  const std::string body = plain ? notification.body : EscapeNotificationMarkup(notification.body);
  auto answered = std::make_shared<std::promise<void>>();
  std::future<void> answer = answered->get_future();
  try {
    proxy_->callMethodAsync("Notify")
        .onInterface(kService)
        .withTimeout(kCallTimeout)
        .withArguments(notification.app_name, std::uint32_t{0}, std::string(),
                       notification.summary, body, std::vector<std::string>{},
                       hints, std::int32_t{-1})
        .uponReplyInvoke([answered](const sdbus::Error*, std::uint32_t) { answered->set_value(); });
  } catch (const std::exception&) {
    return;  // the bus is gone; the tray loop reports that
  }
  if (wait.count() > 0) answer.wait_for(wait);
}

}  // namespace display
