#include "display/tray_icon/sni_item.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "display/actions/activation_token.h"
#include "display/tray_icon/sni_text.h"
#include "utils/base/thread_start.h"

namespace display {
namespace {

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;

// A token ends up in the environment of programs we start: printable ASCII of a sane length
// (compositors hand out short opaque strings).
bool IsPlausibleToken(const std::string& token) {
  if (token.empty() || token.size() > 1024) return false;
  for (char c : token) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

SniItem::SniItem(std::string id, std::string menu_path, std::function<void()> on_activate)
    : id_(std::move(id)), menu_path_(std::move(menu_path)), on_activate_(std::move(on_activate)) {}

SniItem::~SniItem() {
  {
    utils::MutexLock lock(&refusal_mutex_);
    stop_ = true;
  }
  refusal_cv_.notify_all();
  if (refusal_thread_.joinable()) refusal_thread_.join();
  Unexport();
}

void SniItem::Export(sdbus::IConnection& connection, BusLoad* load) {
  object_.Export(
      connection, kSniPath, [this](sdbus::IObject& object) { Register(object); }, load);
}

void SniItem::Unexport() { object_.Unexport(); }

void SniItem::SetTitle(const std::string& title) {
  utils::MutexLock change_lock(&object_.change_mutex());
  {
    utils::MutexLock lock(&mutex_);
    title_ = title;
  }
  Emit("NewTitle");
}

void SniItem::SetTooltip(const std::string& tooltip) {
  utils::MutexLock change_lock(&object_.change_mutex());
  {
    utils::MutexLock lock(&mutex_);
    tooltip_ = tooltip;
  }
  Emit("NewToolTip");
}

void SniItem::SetTooltipDescription(const std::string& description) {
  utils::MutexLock change_lock(&object_.change_mutex());
  {
    utils::MutexLock lock(&mutex_);
    // Hosts redraw an open tooltip on every NewToolTip; an unchanged text sends nothing.
    if (tooltip_description_ == description) return;
    tooltip_description_ = description;
  }
  Emit("NewToolTip");
}

void SniItem::SetIcon(std::vector<IcoImage> images, std::string icon_name) {
  utils::MutexLock change_lock(&object_.change_mutex());
  {
    utils::MutexLock lock(&mutex_);
    // Name and pixmaps change together, so a host reading after NewIcon never mixes the two.
    icon_ = std::move(images);
    icon_name_ = std::move(icon_name);
  }
  Emit("NewIcon");
}

void SniItem::SetIconThemePath(const std::string& path) {
  utils::MutexLock change_lock(&object_.change_mutex());
  {
    utils::MutexLock lock(&mutex_);
    icon_theme_path_ = path;
  }
  Emit("NewIcon");
}

void SniItem::Emit(const char* signal) {
  object_.Emit(
      [signal](sdbus::IObject& object) { object.emitSignal(signal).onInterface(kSniInterface); });
}

bool SniItem::IconAnswerAllowed() {
  const auto now = std::chrono::steady_clock::now();
  switch (object_.OutputBacklog()) {
    case BusObject::Backlog::kInProcess:
      return false;
    case BusObject::Backlog::kInSocket:
      // The watcher and the panels reading a new item, or a panel that asks again once it has
      // its answer, are still served; a flood of calls is not.
      if (icon_answers_paid_ - now > (kIconAnswerBurst - 1) * kIconAnswerSpacing) return false;
      break;
    case BusObject::Backlog::kNone:
      break;
  }
  icon_answers_paid_ = std::max(icon_answers_paid_, now) + kIconAnswerSpacing;
  return true;
}

void SniItem::NoteRefusal() {
  std::call_once(refusal_thread_started_, [this] {
    utils::Result<std::thread> thread =
        utils::StartThread("tray icon again", [this] { FollowRefusals(); });
    if (thread) refusal_thread_ = std::move(*thread);
  });
  {
    utils::MutexLock lock(&refusal_mutex_);
    refused_ = true;
  }
  refusal_cv_.notify_all();
}

bool SniItem::WaitForRefusal() {
  utils::MutexLock lock(&refusal_mutex_);
  while (!stop_ && !refused_) refusal_cv_.wait(refusal_mutex_);
  return !stop_;
}

bool SniItem::Pause() {
  utils::MutexLock lock(&refusal_mutex_);
  const auto until = std::chrono::steady_clock::now() + kIconAnswerSpacing;
  while (!stop_ && refusal_cv_.wait_until(refusal_mutex_, until) == std::cv_status::no_timeout) {
  }
  return !stop_;
}

void SniItem::FollowRefusals() {
  for (;;) {
    if (!WaitForRefusal()) return;
    // Caught up: no answer of ours waits for the bus any more. Asked without the refusal lock:
    // the bus library's lock may be held by a getter that wants it.
    do {
      if (!Pause()) return;
    } while (object_.OutputBacklog() != BusObject::Backlog::kNone);
    {
      utils::MutexLock lock(&refusal_mutex_);
      refused_ = false;  // a refusal from now on is answered by the NewIcon below or a later one
    }
    utils::MutexLock change_lock(&object_.change_mutex());
    Emit("NewIcon");
  }
}

void SniItem::Register(sdbus::IObject& object) {
  const char* iface = kSniInterface;
  auto text = [&object, iface](const char* name, auto getter) {
    object.registerProperty(name).onInterface(iface).withGetter(getter);
  };
  auto no_pixmaps = [] { return std::vector<Pixmap>{}; };

  text("Category", [] { return std::string("ApplicationStatus"); });
  text("Id", [this] { return id_; });
  text("Title", [this] {
    utils::MutexLock lock(&mutex_);
    return title_;
  });
  text("Status", [] { return std::string("Active"); });
  // Hosts check the types exactly: WindowId is `i`, Menu is `o`.
  text("WindowId", [] { return std::int32_t{0}; });
  // Hosts that prefer names (or take nothing else) look the name up in IconThemePath first.
  text("IconName", [this] {
    utils::MutexLock lock(&mutex_);
    return icon_name_;
  });
  text("IconThemePath", [this] {
    utils::MutexLock lock(&mutex_);
    return icon_theme_path_;
  });
  text("IconPixmap", [this] {
    object_.CountCall();  // once per GetAll too: enough to see a burst
    if (!IconAnswerAllowed()) {
      NoteRefusal();
      throw sdbus::Error("org.freedesktop.DBus.Error.LimitsExceeded",
                         "the icon's pictures are not sent while the bus is behind; ask again");
    }
    std::vector<Pixmap> pixmaps;
    utils::MutexLock lock(&mutex_);
    for (const IcoImage& img : icon_) pixmaps.emplace_back(img.width, img.height, img.argb);
    return pixmaps;
  });
  text("OverlayIconName", [] { return std::string(); });
  text("OverlayIconPixmap", no_pixmaps);
  text("AttentionIconName", [] { return std::string(); });
  text("AttentionIconPixmap", no_pixmaps);
  text("AttentionMovieName", [] { return std::string(); });
  // Some hosts render the tooltip as markup, so the text is escaped.
  text("ToolTip", [this] {
    utils::MutexLock lock(&mutex_);
    return ToolTip(std::string(), std::vector<Pixmap>{}, EscapeMarkup(tooltip_),
                   EscapeMarkup(tooltip_description_));
  });
  // Screen readers, and hosts that read these on every NewIcon and complain when they are
  // missing: the same text the tooltip shows. No attention state exists, so both are the same.
  auto accessible = [this] {
    utils::MutexLock lock(&mutex_);
    if (tooltip_description_.empty()) return tooltip_;
    if (tooltip_.empty()) return tooltip_description_;
    return tooltip_ + ": " + tooltip_description_;
  };
  text("IconAccessibleDesc", accessible);
  text("AttentionAccessibleDesc", accessible);
  // Hosts that honour this open the menu on a left click; the others call Activate.
  text("ItemIsMenu", [] { return true; });
  text("Menu", [this] { return sdbus::ObjectPath(menu_path_); });

  // A left click (or a double click) on hosts that do not open the menu themselves: the primary
  // action. Answered first, handed on after, as menu clicks are: the action may take a while, and
  // some hosts log an error for a call left waiting or failed.
  object.registerMethod("Activate")
      .onInterface(iface)
      .implementedAs([this](sdbus::Result<>&& reply, std::int32_t, std::int32_t) {
        reply.returnResults();
        if (on_activate_) on_activate_();
      });
  // Middle click, right click without a menu, wheel: nothing to do.
  object.registerMethod("SecondaryActivate")
      .onInterface(iface)
      .implementedAs([](std::int32_t, std::int32_t) {});
  object.registerMethod("ContextMenu")
      .onInterface(iface)
      .implementedAs([](std::int32_t, std::int32_t) {});
  object.registerMethod("Scroll").onInterface(iface).implementedAs(
      [](std::int32_t, const std::string&) {});
  // Sent before a click: kept for the window or the program the click brings up.
  object.registerMethod("ProvideXdgActivationToken")
      .onInterface(iface)
      .implementedAs([](const std::string& token) {
        if (!IsPlausibleToken(token)) {
          throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "not an activation token");
        }
        StoreActivationToken(token);
      });

  for (const char* signal :
       {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
    object.registerSignal(signal).onInterface(iface);
  }
  object.registerSignal("NewStatus").onInterface(iface).withParameters<std::string>();
}

}  // namespace display
