#pragma once
// One tray program per module and data root. The first instance owns a well-known name on the
// session bus and answers a ShowWindow call; a second start finds the name taken, asks the owner
// to show its window and ends, so two workers never fight over the same config file and data.
// The launcher is not covered: it is run for other modules and data roots, and headless.
//
// Threads: Claim may be called from any thread; on_show_window runs on a thread of the instance
// (never the caller's), once per ShowWindow call, and must not block for long.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tray {

// The bus name for a module and data root: stable across runs and builds.
std::string InstanceBusName(std::string_view module_name, std::string_view root_data_path);

class SingleInstance {
 public:
  enum class Outcome {
    kFirst,          // this process owns the name and answers ShowWindow
    kAlreadyRunning,  // another process owns it and was asked to show its window
    kNoBus,          // no session bus: nothing to check, the caller runs as usual
  };

  virtual ~SingleInstance() = default;

  struct Claimed {
    Outcome outcome;
    std::string detail;                     // why, for kNoBus and a failed ShowWindow call
    std::unique_ptr<SingleInstance> owner;  // set for kFirst; keeps the name while alive
  };

  // Uses DBUS_SESSION_BUS_ADDRESS, or `bus_address` when not empty.
  static Claimed Claim(std::string_view module_name, std::string_view root_data_path,
                       std::function<void()> on_show_window, const std::string& bus_address = {});
};

}  // namespace tray
