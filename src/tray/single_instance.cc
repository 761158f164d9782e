#include "tray/single_instance.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>

#include "utils/base/thread_start.h"
#include "utils/supervision/startup.h"

namespace tray {
namespace {

constexpr const char* kObjectPath = "/org/keldo/Tray";
constexpr const char* kInterface = "org.keldo.Tray";
constexpr auto kShowWindowTimeout = std::chrono::seconds(5);

std::uint64_t Fnv1a(std::string_view data, std::uint64_t hash = 14695981039346656037ull) {
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

class BusInstance final : public SingleInstance {
 public:
  BusInstance(std::unique_ptr<sdbus::IConnection> connection,
              std::unique_ptr<sdbus::IObject> object)
      : connection_(std::move(connection)), object_(std::move(object)) {
    utils::Result<std::thread> loop = utils::StartThread("instance check", [this] {
      try {
        connection_->enterEventLoop();
      } catch (const sdbus::Error&) {
        // The bus went away (logout, a test tearing it down): the name is gone with it, and the
        // program goes on without the check.
      }
    });
    if (!loop) utils::ExitIfNotStarted("single instance check", loop.error());
    loop_ = std::move(*loop);
  }

  ~BusInstance() override {
    connection_->leaveEventLoop();
    loop_.join();
    object_.reset();  // objects go before their connection
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::thread loop_;
};

std::unique_ptr<sdbus::IConnection> Connect(const std::string& bus_address) {
  if (!bus_address.empty()) return sdbus::createSessionBusConnectionWithAddress(bus_address);
  return sdbus::createSessionBusConnection();
}

}  // namespace

std::string InstanceBusName(std::string_view module_name, std::string_view root_data_path) {
  // Bus name elements allow [A-Za-z0-9_-] and must not start with a digit; the hash keeps names
  // apart that differ only in characters replaced here, and covers the data root.
  std::string readable;
  for (char c : module_name.substr(0, 64)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    readable += ok ? c : '_';
  }
  std::uint64_t hash = Fnv1a(root_data_path, Fnv1a(std::string(module_name) + '\0'));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return "org.keldo.Tray.m" + readable + ".h" + hex;
}

SingleInstance::Claimed SingleInstance::Claim(std::string_view module_name,
                                              std::string_view root_data_path,
                                              std::function<void()> on_show_window,
                                              const std::string& bus_address) {
  const std::string name = InstanceBusName(module_name, root_data_path);
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = Connect(bus_address);
  } catch (const sdbus::Error& e) {
    return {Outcome::kNoBus, e.getMessage(), nullptr};
  }

  // Two rounds: an owner that ends between our requestName and its ShowWindow leaves the name
  // free, and then this process is the first after all.
  for (int round = 0; round < 2; ++round) {
    try {
      // Export before owning the name, so a second instance that sees the name can call at once.
      auto object = sdbus::createObject(*connection, kObjectPath);
      object->registerMethod("ShowWindow").onInterface(kInterface).implementedAs(
          [callback = on_show_window] {
            // Reply at once; the callback only hands the work to a thread of its own.
            try {
              if (callback) callback();
            } catch (...) {
              // Nothing but sdbus::Error may leave a handler.
            }
          });
      object->finishRegistration();
      try {
        connection->requestName(name);
        return {Outcome::kFirst, {},
                std::make_unique<BusInstance>(std::move(connection), std::move(object))};
      } catch (const sdbus::Error&) {
        // Taken: ask its owner below.
      }
    } catch (const sdbus::Error& e) {
      return {Outcome::kNoBus, e.getMessage(), nullptr};
    }

    try {
      auto proxy = sdbus::createProxy(*connection, name, kObjectPath);
      proxy->callMethod("ShowWindow").onInterface(kInterface).withTimeout(kShowWindowTimeout);
      return {Outcome::kAlreadyRunning, {}, nullptr};
    } catch (const sdbus::Error& e) {
      if (round == 1) return {Outcome::kAlreadyRunning, e.getMessage(), nullptr};
    }
  }
  return {Outcome::kAlreadyRunning, {}, nullptr};
}

}  // namespace tray
