#pragma once
// A private D-Bus session bus for tests: a real dbus-daemon of the test's own, started on demand
// and killed when the object goes (or earlier, with Kill, to simulate the bus going away).
//
// Threads: one owner. Failure: Start returns an error when dbus-daemon cannot be run.

#include <sys/types.h>

#include <memory>
#include <string>

#include "utils/base/result.h"

namespace testkit {

class PrivateBus {
 public:
  // Who may connect: the daemon's own user, as on a desktop, or every user (for a program the
  // test runs under a user id of its own).
  enum class Users { kOwn, kAny };
  static utils::Result<std::unique_ptr<PrivateBus>> Start(Users users = Users::kOwn);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  // Ends the daemon and waits until it is gone; later calls do nothing.
  void Kill();

 private:
  PrivateBus(std::string address, pid_t pid) : address_(std::move(address)), pid_(pid) {}

  std::string address_;
  pid_t pid_;
};

}  // namespace testkit
