#include "tray/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace tray {
namespace {

// A private session bus for the test, torn down after every instance has let go of it.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char line[512];
    if (out && fgets(line, sizeof line, out)) address_ = Trim(line);
    if (out && fgets(line, sizeof line, out)) pid_ = std::stoi(line);
    if (out) pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string address_;
  int pid_ = 0;
};

TEST(SingleInstanceTest, BusNameIsValidStableAndKeyedByModuleAndRoot) {
  const std::string a = InstanceBusName("Keldo_Node", "/data/a");
  EXPECT_EQ(a, InstanceBusName("Keldo_Node", "/data/a"));
  EXPECT_NE(a, InstanceBusName("Keldo_Node", "/data/b"));
  EXPECT_NE(a, InstanceBusName("Keldo_Server", "/data/a"));
  // Characters a bus name cannot hold are replaced, and the hash still tells the names apart.
  const std::string odd = InstanceBusName("Keldo.Node 2", "/x");
  EXPECT_EQ(odd.find(' '), std::string::npos);
  EXPECT_EQ(odd.rfind("org.keldo.Tray.mKeldo_Node_2.h", 0), 0u) << odd;
  EXPECT_NE(odd, InstanceBusName("Keldo_Node_2", "/x"));
}

TEST(SingleInstanceTest, SecondClaimShowsTheFirstInstancesWindow) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  std::atomic<int> shown{0};
  auto first = SingleInstance::Claim("Keldo_Node", "/data/a", [&] { ++shown; }, bus.address());
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::kFirst) << first.detail;

  auto second = SingleInstance::Claim("Keldo_Node", "/data/a", [] {}, bus.address());
  EXPECT_EQ(second.outcome, SingleInstance::Outcome::kAlreadyRunning) << second.detail;
  EXPECT_EQ(second.detail, "");
  EXPECT_EQ(shown.load(), 1);

  // Another data root or another module is another instance.
  auto other_root = SingleInstance::Claim("Keldo_Node", "/data/b", [] {}, bus.address());
  EXPECT_EQ(other_root.outcome, SingleInstance::Outcome::kFirst);
  auto other_module = SingleInstance::Claim("Keldo_Server", "/data/a", [] {}, bus.address());
  EXPECT_EQ(other_module.outcome, SingleInstance::Outcome::kFirst);

  // When the first instance ends, the next start is the first again.
  first.owner.reset();
  auto after = SingleInstance::Claim("Keldo_Node", "/data/a", [] {}, bus.address());
  EXPECT_EQ(after.outcome, SingleInstance::Outcome::kFirst) << after.detail;
}

TEST(SingleInstanceTest, NoSessionBusIsReportedNotFatal) {
  // Through the environment, as the program connects (the library leaks a little when a
  // connection to an explicit address fails).
  const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string restore = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/keldo-test-bus", 1);
  auto claimed = SingleInstance::Claim("Keldo_Node", "/data/a", [] {});
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", restore.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  EXPECT_EQ(claimed.outcome, SingleInstance::Outcome::kNoBus);
  EXPECT_FALSE(claimed.detail.empty());
}

}  // namespace
}  // namespace tray
