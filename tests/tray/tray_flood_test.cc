// The built tray program under a flood of D-Bus calls on its icon and menu, from several peers on
// a real private bus, most of them asking for the icon's pictures. Afterwards its memory must be
// back near where it was, and the menu must answer a panel soon after.

#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/bus_loop_thread.h"
#include "testing/fake_watcher.h"
#include "testing/installation.h"
#include "testing/private_bus.h"
#include "testing/running_program.h"
#include "testing/test_util.h"
#include "utils/base/environment.h"

// sd-bus's reply handler type, as the library declares it.
struct sd_bus_message;
struct sd_bus_error;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::WaitUntil;

constexpr auto kDeadline = 30s;

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kAsanReleases = "quarantine_size_mb=0:allocator_release_to_os_interval_ms=100";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented code runs several times slower on both sides of the bus: a smaller flood, and
// longer to answer after it.
constexpr int kSanitizerFloodDivisor = 20;
constexpr int kSanitizerSlowdown = 8;
#else
constexpr int kSanitizerFloodDivisor = 1;
constexpr int kSanitizerSlowdown = 1;
#endif

// Replies to the flood are read and thrown away.
int IgnoreReply(sd_bus_message*, void*, sd_bus_error*) { return 0; }

// Resident memory of a process in KiB, from its status file; 0 when it is gone.
long StatusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// One flooding peer: a connection of its own that sends calls to the item and the menu, in the
// mix a hostile local program used (one in six Properties.GetAll on the item, whose reply
// carries every icon picture), without waiting for answers; it reads the answers as they come
// and drops them. The peers of a flood are driven from one thread (Flood): the bus library's
// connections share state of its own between threads.
class Flooder {
 public:
  Flooder(const std::string& address, const std::string& item_key)
      : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
    const std::size_t slash = item_key.find('/');
    const std::string name = item_key.substr(0, slash);
    item_ = sdbus::createProxy(*connection_, name, item_key.substr(slash));
    menu_ = sdbus::createProxy(*connection_, name, "/MenuBar");
  }

  void SendOne(long n) {
    static constexpr const char* kItem = "org.kde.StatusNotifierItem";
    static constexpr const char* kProps = "org.freedesktop.DBus.Properties";
    static constexpr const char* kMenu = "com.canonical.dbusmenu";
    sdbus::MethodCall call;
    switch (n % 6) {
      case 0:
        call = item_->createMethodCall(kProps, "GetAll");
        call << std::string(kItem);
        break;
      case 1:
        call = item_->createMethodCall(kProps, "Get");
        call << std::string(kItem) << std::string(n % 12 == 1 ? "ToolTip" : "Title");
        break;
      case 2:
        call = menu_->createMethodCall(kMenu, "GetLayout");
        call << std::int32_t{0} << std::int32_t{-1} << std::vector<std::string>{};
        break;
      case 3:
        call = menu_->createMethodCall(kMenu, "Event");
        call << std::int32_t{1} << std::string("hovered") << sdbus::Variant(std::int32_t{0})
             << std::uint32_t{0};
        break;
      case 4:
        call = menu_->createMethodCall(kMenu, "GetGroupProperties");
        call << std::vector<std::int32_t>{} << std::vector<std::string>{};
        break;
      default:
        call = menu_->createMethodCall(kMenu, "AboutToShow");
        call << std::int32_t{0};
        break;
    }
    call.send(reinterpret_cast<void*>(&IgnoreReply), nullptr, 0, sdbus::floating_slot_t{});
  }

  // Reads what has come and sends what is queued; the descriptor and events to wait for.
  pollfd Pump() {
    while (connection_->processPendingRequest()) {
    }
    const sdbus::IConnection::PollData poll_data = connection_->getEventLoopPollData();
    return pollfd{poll_data.fd, poll_data.events, 0};
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> item_;
  std::unique_ptr<sdbus::IProxy> menu_;
};

// `rate` calls a second from each peer until `until`, in ticks of 10 ms; the calls sent.
long Flood(std::vector<std::unique_ptr<Flooder>>& peers, int rate, Clock::time_point until) {
  const auto start = Clock::now();
  auto next_tick = start;
  long n = 0;
  try {
    while (Clock::now() < until) {
      const auto now = Clock::now();
      if (now >= next_tick) {
        const double elapsed = std::chrono::duration<double>(now - start).count() + 0.01;
        const long due = static_cast<long>(elapsed * rate);
        for (; n < due; ++n) {
          for (const auto& peer : peers) peer->SendOne(n);
        }
        next_tick += 10ms;
      }
      std::vector<pollfd> fds;
      for (const auto& peer : peers) fds.push_back(peer->Pump());
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
      ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long>(wait.count(), 0, 10)));
    }
  } catch (const sdbus::Error&) {
    // The bus refused more (its limits): the flood is over.
  }
  return n * static_cast<long>(peers.size());
}

// The menu as a panel asks for it, answered within `timeout`; false on an error or no answer.
bool MenuAnswers(sdbus::IProxy& menu, std::chrono::microseconds timeout) {
  try {
    auto call = menu.createMethodCall("com.canonical.dbusmenu", "GetLayout");
    call << std::int32_t{0} << std::int32_t{-1} << std::vector<std::string>{};
    menu.callMethod(call, timeout);
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

// The item's pictures as a panel reads them after a change of icon.
std::size_t IconPictures(sdbus::IProxy& item) {
  using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
  try {
    return item.getProperty("IconPixmap")
        .onInterface("org.kde.StatusNotifierItem")
        .get<std::vector<Pixmap>>()
        .size();
  } catch (const sdbus::Error&) {
    return 0;
  }
}

// A flood of calls on the item and the menu from several peers, each far more than a panel
// makes: the program's memory returns near its level before the flood once it ends, the menu
// answers a panel soon after the end, and the icon's pictures are served again, announced with a
// NewIcon once the bus has caught up (a host refused during the flood would otherwise keep the
// pictures it had). (Before, every answer waited in the program for the bus: hundreds of MiB,
// kept after the flood, and the menu answered half a minute late.)
TEST(TrayFloodTest, MemoryAndTheMenuRecoverAfterACallFlood) {
  constexpr int kPeers = 3;
  constexpr int kRatePerPeer = 5000 / kPeers / kSanitizerFloodDivisor;
  constexpr auto kFloodFor = 3s;
  constexpr long kMemoryBoundKib = 20 * 1024;
  // That the menu is answered at all once the flood ends; how soon is a figure (printed below),
  // not a check: it depends on how much of the machine the bus daemon gets (a fraction of a
  // second on a quiet machine, several seconds beside a build). The memory check is what an
  // unbounded answer queue fails.
  constexpr auto kAnswerWithin = 20s;

  auto bus = testkit::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message;
  testkit::FakeWatcher watcher((*bus)->address());
  ASSERT_TRUE(watcher.Start());
  // The demo's icons: several sizes, so the pictures are the bulk of each GetAll answer.
  testkit::Installation inst({.program = KELDO_TEST_TRAY,
                              .entry_source = KELDO_TEST_TRAY_FIXTURES "/tray_worker.js"});
  utils::Environment env = inst.Env(
      {"rootDataPath=" + inst.data, "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address()});
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine and its own free lists; freed memory is
  // to be seen leaving, as it does without it.
  bool set = false;
  for (std::string& e : env) {
    if (e.starts_with("ASAN_OPTIONS=")) {
      e += ":" + std::string(kAsanReleases);
      set = true;
    }
  }
  if (!set) env.push_back("ASAN_OPTIONS=" + std::string(kAsanReleases));
#endif
  testkit::ProgramOptions options = inst.Run(std::move(env));
  options.terminate_grace = kDeadline;
  testkit::RunningProgram program(options);
  ASSERT_TRUE(watcher.WaitForRegistrations(1, kDeadline));
  const std::string item_key = watcher.Registrations().back();
  const std::string name = item_key.substr(0, item_key.find('/'));

  auto panel = sdbus::createSessionBusConnectionWithAddress((*bus)->address());
  auto menu = sdbus::createProxy(*panel, name, "/MenuBar");
  auto item = sdbus::createProxy(*panel, name, item_key.substr(item_key.find('/')));
  ASSERT_NE(program.WaitForLine("worker "), "");
  ASSERT_TRUE(MenuAnswers(*menu, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return IconPictures(*item) > 1; }, kDeadline, 100ms));
  const long before = StatusKib(program.pid(), "VmRSS");
  // A host that listens for NewIcon, as panels do.
  auto host = sdbus::createSessionBusConnectionWithAddress((*bus)->address());
  auto host_item = sdbus::createProxy(*host, name, item_key.substr(item_key.find('/')));
  std::atomic<int> new_icons{0};
  host_item->uponSignal("NewIcon").onInterface("org.kde.StatusNotifierItem").call([&] {
    ++new_icons;
  });
  host_item->finishRegistration();
  testkit::BusLoopThread host_loop(*host);

  std::vector<std::unique_ptr<Flooder>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Flooder>((*bus)->address(), item_key));
  }
  // A panel that reads the pictures during the flood, as hosts do on every change: it sees
  // whether the item refused them at least once. A slow build may send too few calls for any
  // refusal, and then no NewIcon is owed.
  std::atomic<bool> flooding{true};
  std::atomic<bool> saw_refusal{false};
  std::thread reader([&] {
    auto connection = sdbus::createSessionBusConnectionWithAddress((*bus)->address());
    auto reading = sdbus::createProxy(*connection, name, item_key.substr(item_key.find('/')));
    using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
    while (flooding.load()) {
      try {
        (void)reading->getProperty("IconPixmap")
            .onInterface("org.kde.StatusNotifierItem")
            .get<std::vector<Pixmap>>();
      } catch (const sdbus::Error& e) {
        // A timed-out read under the flood says nothing either way.
        if (e.getName() == "org.freedesktop.DBus.Error.LimitsExceeded") saw_refusal = true;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  const long sent = Flood(peers, kRatePerPeer, Clock::now() + kFloodFor);
  flooding = false;
  reader.join();
  const auto ended = Clock::now();
  const bool in_time = MenuAnswers(*menu, kAnswerWithin * kSanitizerSlowdown);
  EXPECT_TRUE(in_time) << "no menu within the deadline after the flood ended";
  // Memory is compared once the program has worked through what the flood left.
  if (!in_time) {
    EXPECT_TRUE(MenuAnswers(*menu, kDeadline));
  }
  const auto answered_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended);

  long after = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        after = StatusKib(program.pid(), "VmRSS");
        return after <= before + kMemoryBoundKib;
      },
      kDeadline, 100ms))
      << "resident " << before << " KiB before the flood, " << after << " KiB after; peak "
      << StatusKib(program.pid(), "VmHWM") << " KiB";
  EXPECT_TRUE(WaitUntil([&] { return IconPictures(*item) > 1; }, kDeadline, 100ms))
      << "the icon's pictures are still refused";
  if (saw_refusal.load()) {
    EXPECT_TRUE(WaitUntil([&] { return new_icons.load() > 0; }, kDeadline, 100ms))
        << "no NewIcon after the pictures were refused";
  }
  std::printf("pictures refused during the flood: %s; NewIcon signals: %d\n",
              saw_refusal.load() ? "yes" : "no", new_icons.load());
  std::printf("flood of %ld calls: resident %ld KiB before, %ld KiB after (peak %ld KiB); "
              "menu answered %lld ms after it\n",
              sent, before, after, StatusKib(program.pid(), "VmHWM"),
              static_cast<long long>(answered_after.count()));
}

}  // namespace
