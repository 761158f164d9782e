#include "display/tray_icon/sni_registration.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "utils/base/mutex.h"
#include "utils/base/thread_start.h"
#include "utils/supervision/startup.h"
#include "utils/runtime/log.h"

namespace display {
namespace {

constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr auto kMaxBackoff = std::chrono::seconds(60);
// A watcher that answers slowly must not hold a reply slot for sd-bus's default 25 s.
constexpr auto kRegisterTimeout = std::chrono::seconds(10);

}  // namespace

SniRegistration::SniRegistration(sdbus::IConnection& connection,
                                 std::function<void(bool present)> on_watcher)
    : connection_(connection), on_watcher_(std::move(on_watcher)) {}

SniRegistration::~SniRegistration() {
  {
    utils::MutexLock lock(&mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  owner_match_.reset();
  watcher_proxy_.reset();
  bus_proxy_.reset();
}

void SniRegistration::Start() {
  unique_name_ = connection_.getUniqueName();
  bus_proxy_ = sdbus::createProxy(connection_, kBusName, kBusPath);
  watcher_proxy_ = sdbus::createProxy(connection_, kWatcherName, kWatcherPath);

  // The match comes before the first look, so a watcher that starts in between is not missed.
  const std::string rule = std::string("type='signal',sender='") + kBusName + "',path='" +
                           kBusPath + "',interface='" + kBusName +
                           "',member='NameOwnerChanged',arg0='" + kWatcherName + "'";
  owner_match_ = connection_.addMatch(rule, [this](sdbus::Message& msg) {
    try {
      std::string name, old_owner, new_owner;
      msg >> name >> old_owner >> new_owner;
      if (name == kWatcherName) OnWatcherOwner(new_owner);
    } catch (const std::exception&) {
      // A malformed signal from the bus itself: nothing to act on.
    }
  });

  utils::Result<std::thread> timer = utils::StartThread("tray register", [this] { TimerLoop(); });
  if (!timer) utils::ExitIfNotStarted("tray icon registration", timer.error());
  timer_ = std::move(*timer);

  std::uint64_t generation;
  {
    utils::MutexLock lock(&mutex_);
    generation = generation_;
  }
  bus_proxy_->callMethodAsync("NameHasOwner")
      .onInterface(kBusName)
      .withArguments(std::string(kWatcherName))
      .uponReplyInvoke([this, generation](const sdbus::Error* error, bool has_owner) {
        {
          utils::MutexLock lock(&mutex_);
          if (generation != generation_) return;  // an owner change already took over
        }
        const bool present = error == nullptr && has_owner;
        if (on_watcher_) on_watcher_(present);
        if (present) Register(generation);
      });
}

void SniRegistration::OnWatcherOwner(const std::string& new_owner) {
  std::uint64_t generation;
  {
    utils::MutexLock lock(&mutex_);
    generation = ++generation_;
    retry_at_.reset();
    backoff_ = std::chrono::seconds(1);
    logged_failure_ = false;
  }
  if (on_watcher_) on_watcher_(!new_owner.empty());
  // A new owner is a new watcher with an empty registry. With none, wait for the next one.
  if (!new_owner.empty()) Register(generation);
}

void SniRegistration::Register(std::uint64_t generation) {
  try {
    watcher_proxy_->callMethodAsync("RegisterStatusNotifierItem")
        .onInterface(kWatcherName)
        .withTimeout(kRegisterTimeout)
        .withArguments(unique_name_)
        .uponReplyInvoke([this, generation](const sdbus::Error* error) {
          OnRegisterReply(generation, error == nullptr
                                          ? std::string()
                                          : error->getName() + ": " + error->getMessage());
        });
  } catch (const sdbus::Error& e) {
    OnRegisterReply(generation, e.getName() + ": " + e.getMessage());
  }
}

void SniRegistration::OnRegisterReply(std::uint64_t generation, const std::string& error) {
  if (error.empty()) {
    utils::MutexLock lock(&mutex_);
    if (generation != generation_ || stop_) return;
    backoff_ = std::chrono::seconds(1);
    logged_failure_ = false;
    return;
  }
  bool log_failure = false;
  {
    utils::MutexLock lock(&mutex_);
    if (generation != generation_ || stop_) return;
    // No owner: the owner-change signal brings the next watcher, retrying would only spin.
    if (error.rfind("org.freedesktop.DBus.Error.ServiceUnknown", 0) == 0) return;
    retry_at_ = std::chrono::steady_clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, std::chrono::seconds(kMaxBackoff));
    log_failure = !logged_failure_;
    logged_failure_ = true;
  }
  cv_.notify_all();
  if (log_failure) utils::Log("System tray registration failed, retrying: " + error);
}

void SniRegistration::TimerLoop() {
  mutex_.Lock();
  while (!stop_) {
    if (!retry_at_) {
      cv_.wait(mutex_);
      continue;
    }
    const auto at = *retry_at_;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(mutex_, at);
      continue;
    }
    retry_at_.reset();
    const std::uint64_t generation = generation_;
    // The bus library takes its own lock, which the loop thread holds while it runs our reply
    // handlers; calling it with mutex_ held could deadlock.
    mutex_.Unlock();
    Register(generation);
    mutex_.Lock();
  }
  mutex_.Unlock();
}

}  // namespace display
