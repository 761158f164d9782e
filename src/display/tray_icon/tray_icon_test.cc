// The tray service against a real private dbus-daemon, seen the way desktop hosts see it: through
// a fake StatusNotifierWatcher and plain D-Bus calls on the item and its menu.
#include "display/tray_icon/tray_service.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display/actions/activation_token.h"
#include "display/tray_icon/sni_notifier.h"
#include "testing/bus_loop_thread.h"
#include "testing/fake_notifications.h"
#include "testing/fake_watcher.h"
#include "testing/private_bus.h"
#include "utils/runtime/log.h"

namespace display {
namespace {

using namespace std::chrono_literals;
using testkit::BusLoopThread;
using testkit::FakeWatcher;
using testkit::PrivateBus;

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;
using ItemProps = sdbus::Struct<std::int32_t, Props>;
using RemovedProps = sdbus::Struct<std::int32_t, std::vector<std::string>>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;
using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;

constexpr const char* kSni = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";
constexpr const char* kNoTray = "No system tray is available; the icon will appear when one starts";
constexpr auto kDeadline = 10s;

// Waits for `pred` with a deadline, for state that only polling can see (the process log).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int CountInLog(const std::string& needle) {
  const std::string log = utils::WindowLogStr();
  int n = 0;
  for (auto pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
  return n;
}

// An .ico with 32-bpp images filled with opaque red: what a real icon looks like to us.
std::vector<std::uint8_t> RedIco(const std::vector<std::uint32_t>& sizes = {16, 32}) {
  std::vector<std::uint8_t> out;
  auto put16 = [&](std::uint32_t v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put16(0);
  put16(1);
  put16(static_cast<std::uint32_t>(sizes.size()));
  auto offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
  for (std::uint32_t s : sizes) {
    const std::uint32_t bytes = 40 + s * s * 4 + (s + 31) / 32 * 4 * s;
    const auto side = static_cast<std::uint8_t>(s == 256 ? 0 : s);  // 0 means 256
    out.insert(out.end(), {side, side, 0, 0});
    put16(1);
    put16(32);
    put32(bytes);
    put32(offset);
    offset += bytes;
  }
  for (std::uint32_t s : sizes) {
    put32(40);
    put32(s);
    put32(2 * s);
    put16(1);
    put16(32);
    for (int i = 0; i < 6; ++i) put32(0);
    for (std::uint32_t i = 0; i < s * s; ++i) out.insert(out.end(), {0x00, 0x00, 0xFF, 0xFF});
    out.insert(out.end(), (s + 31) / 32 * 4 * s, 0);
  }
  return out;
}

// Counts signals by name and keeps their arguments where a test looks at them.
struct SignalLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, int> counts;
  std::vector<std::uint32_t> layout_revisions;
  std::vector<std::pair<std::int32_t, std::string>> updated;  // (id, "key=value")

  void Add(const std::string& name) {
    {
      std::lock_guard lock(mutex);
      ++counts[name];
    }
    cv.notify_all();
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mutex);
    return counts[name];
  }
  bool WaitCount(const std::string& name, int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kDeadline, [&] { return counts[name] >= n; });
  }
};

class TrayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(bus).value();
    watcher_ = std::make_unique<FakeWatcher>(bus_->address());
    tray_ = TrayService::Create(TrayServiceOptions{"keldo_node", bus_->address(), false, ""});
  }

  void TearDown() override {
    host_loop_.reset();
    menu_.reset();
    item_.reset();
    host_.reset();
    if (tray_) tray_->Quit();
    if (runner_.joinable()) runner_.join();
    tray_.reset();
    watcher_.reset();
    bus_.reset();
  }

  // Runs the tray loop on a thread of the test (the program gives it the main thread) and waits
  // for on_ready.
  void StartTray() {
    runner_ = std::thread([this] {
      utils::Status s = tray_->Run([this] { ready_ = true; }, [this] { ++exits_; });
      std::lock_guard lock(run_mutex_);
      run_result_ = std::move(s);
      run_done_ = true;
      run_cv_.notify_all();
    });
    ASSERT_TRUE(Eventually([&] { return ready_.load(); })) << "on_ready never ran";
  }

  bool WaitRunDone() {
    std::unique_lock lock(run_mutex_);
    return run_cv_.wait_for(lock, kDeadline, [&] { return run_done_; });
  }

  // Connects as a host would after the watcher announced the item.
  void ConnectHost() {
    ASSERT_TRUE(watcher_->WaitForRegistrations(1, kDeadline));
    const std::string key = watcher_->Registrations().at(0);
    item_name_ = key.substr(0, key.find('/'));
    host_ = sdbus::createSessionBusConnectionWithAddress(bus_->address());
    item_ = sdbus::createProxy(*host_, item_name_, "/StatusNotifierItem");
    menu_ = sdbus::createProxy(*host_, item_name_, "/MenuBar");
    for (const char* name : {"NewTitle", "NewIcon", "NewToolTip"}) {
      item_->uponSignal(name).onInterface(kSni).call([this, name] { signals_.Add(name); });
    }
    menu_->uponSignal("LayoutUpdated")
        .onInterface(kMenu)
        .call([this](std::uint32_t revision, std::int32_t) {
          {
            std::lock_guard lock(signals_.mutex);
            signals_.layout_revisions.push_back(revision);
          }
          signals_.Add("LayoutUpdated");
        });
    menu_->uponSignal("ItemsPropertiesUpdated")
        .onInterface(kMenu)
        .call([this](const std::vector<ItemProps>& updated, const std::vector<RemovedProps>&) {
          {
            std::lock_guard lock(signals_.mutex);
            for (const ItemProps& item : updated) {
              for (const auto& [prop, value] : item.get<1>()) {
                const std::string text = value.peekValueType() == "i"
                                             ? std::to_string(value.get<std::int32_t>())
                                             : value.get<std::string>();
                signals_.updated.emplace_back(item.get<0>(), prop + "=" + text);
              }
            }
          }
          signals_.Add("ItemsPropertiesUpdated");
        });
    item_->finishRegistration();
    menu_->finishRegistration();
    host_loop_ = std::make_unique<BusLoopThread>(*host_);
  }

  Props ItemProperties() {
    Props props;
    item_->callMethod("GetAll")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(std::string(kSni))
        .storeResultsTo(props);
    return props;
  }

  std::tuple<std::uint32_t, Layout> GetLayout(std::int32_t parent, std::int32_t depth) {
    std::uint32_t revision = 0;
    Layout layout;
    menu_->callMethod("GetLayout")
        .onInterface(kMenu)
        .withArguments(parent, depth, std::vector<std::string>{})
        .storeResultsTo(revision, layout);
    return {revision, layout};
  }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeWatcher> watcher_;
  std::unique_ptr<TrayService> tray_;
  std::thread runner_;
  std::atomic<bool> ready_{false};
  std::atomic<int> exits_{0};
  std::mutex run_mutex_;
  std::condition_variable run_cv_;
  bool run_done_ = false;
  utils::Status run_result_;

  std::string item_name_;
  std::unique_ptr<sdbus::IConnection> host_;
  std::unique_ptr<sdbus::IProxy> item_;
  std::unique_ptr<sdbus::IProxy> menu_;
  std::unique_ptr<BusLoopThread> host_loop_;
  SignalLog signals_;
};

// Given a watcher at start, the item registers under its connection's unique name.
TEST_F(TrayServiceTest, RegistersWithWatcherPresentAtStart) {
  ASSERT_TRUE(watcher_->Start());
  const int no_tray_before = CountInLog(kNoTray);
  StartTray();
  ASSERT_TRUE(watcher_->WaitForRegistrations(1, kDeadline));
  const std::string key = watcher_->Registrations().at(0);
  EXPECT_EQ(key.rfind(":", 0), 0u) << key;
  EXPECT_EQ(key.substr(key.find('/')), "/StatusNotifierItem");
  EXPECT_EQ(CountInLog(kNoTray), no_tray_before);
}

// Given no watcher, one line is logged and the tray runs; a watcher that starts later, and the
// same watcher after a restart (an empty registry), each get the item registered again.
TEST_F(TrayServiceTest, FollowsWatcherThatStartsLateAndRestarts) {
  const int no_tray_before = CountInLog(kNoTray);
  StartTray();
  ASSERT_TRUE(Eventually([&] { return CountInLog(kNoTray) == no_tray_before + 1; }));

  ASSERT_TRUE(watcher_->Start());
  ASSERT_TRUE(watcher_->WaitForRegistrations(1, kDeadline));

  watcher_->Stop();
  ASSERT_TRUE(watcher_->Start());
  ASSERT_TRUE(watcher_->WaitForRegistrations(2, kDeadline));
  const auto regs = watcher_->Registrations();
  EXPECT_EQ(regs[0], regs[1]);
  EXPECT_EQ(CountInLog(kNoTray), no_tray_before + 1) << "the no-tray line is logged once";
}

// Given a watcher whose name is owned but which refuses the first calls, registration is retried
// until it succeeds, with one log line for the failures.
TEST_F(TrayServiceTest, RetriesRefusedRegistration) {
  const std::string failed = "System tray registration failed, retrying: ";
  const int failed_before = CountInLog(failed);
  watcher_->FailNextRegistrations(2);
  ASSERT_TRUE(watcher_->Start());
  StartTray();
  ASSERT_TRUE(watcher_->WaitForRegistrations(1, 20s));
  EXPECT_EQ(watcher_->FailedRegistrations(), 2);
  EXPECT_EQ(CountInLog(failed), failed_before + 1);
}

// Given a running tray, GetAll returns the exact types GLib-based hosts check, a stable Id, an
// escaped tooltip, the accessible texts, the icon by name and pixmaps of 4*w*h bytes in A,R,G,B
// order.
TEST_F(TrayServiceTest, ItemPropertiesHaveTheTypesHostsCheck) {
  ASSERT_TRUE(watcher_->Start());
  tray_->SetTitle("Keldo_Node");
  tray_->SetTooltip("Keldo & <Node>");
  tray_->SetTooltipDescription("Running");
  tray_->SetIconThemePath("/opt/keldo/assets/icons");
  ASSERT_TRUE(tray_->SetIcon(RedIco(), "keldo-tray-favicon"));
  StartTray();
  ConnectHost();
  Props props = ItemProperties();

  const std::map<std::string, std::string> types = {{"Category", "s"},
                                                    {"Id", "s"},
                                                    {"Title", "s"},
                                                    {"Status", "s"},
                                                    {"WindowId", "i"},
                                                    {"IconName", "s"},
                                                    {"IconThemePath", "s"},
                                                    {"IconAccessibleDesc", "s"},
                                                    {"AttentionAccessibleDesc", "s"},
                                                    {"AttentionIconName", "s"},
                                                    {"OverlayIconName", "s"},
                                                    {"IconPixmap", "a(iiay)"},
                                                    {"Menu", "o"},
                                                    {"ItemIsMenu", "b"},
                                                    {"ToolTip", "(sa(iiay)ss)"}};
  for (const auto& [name, type] : types) {
    SCOPED_TRACE(name);
    ASSERT_EQ(props.count(name), 1u);
    EXPECT_EQ(props[name].peekValueType(), type);
  }
  EXPECT_EQ(props["Id"].get<std::string>(), "keldo_node");
  EXPECT_EQ(props["Title"].get<std::string>(), "Keldo_Node");
  EXPECT_EQ(props["Category"].get<std::string>(), "ApplicationStatus");
  EXPECT_EQ(props["Status"].get<std::string>(), "Active");
  EXPECT_EQ(props["WindowId"].get<std::int32_t>(), 0);
  EXPECT_TRUE(props["ItemIsMenu"].get<bool>());
  EXPECT_EQ(props["Menu"].get<sdbus::ObjectPath>(), "/MenuBar");
  EXPECT_EQ(props["ToolTip"].get<ToolTip>().get<2>(), "Keldo &amp; &lt;Node&gt;");
  EXPECT_EQ(props["IconName"].get<std::string>(), "keldo-tray-favicon");
  EXPECT_EQ(props["IconThemePath"].get<std::string>(), "/opt/keldo/assets/icons");
  // Plain text, not markup: screen readers read it as it is.
  EXPECT_EQ(props["IconAccessibleDesc"].get<std::string>(), "Keldo & <Node>: Running");
  EXPECT_EQ(props["AttentionAccessibleDesc"].get<std::string>(), "Keldo & <Node>: Running");

  const auto pixmaps = props["IconPixmap"].get<std::vector<Pixmap>>();
  ASSERT_EQ(pixmaps.size(), 2u);
  for (const Pixmap& p : pixmaps) {
    const auto& bytes = p.get<2>();
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(p.get<0>()) * p.get<1>() * 4);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0x00, 0x00}));
  }
}

// Given a change of title, tooltip or icon, hosts are told with the matching signal; a file
// that does not decode is an error, is not announced and keeps the current icon.
TEST_F(TrayServiceTest, AnnouncesChangesAndKeepsIconOnBadFile) {
  ASSERT_TRUE(watcher_->Start());
  ASSERT_TRUE(tray_->SetIcon(RedIco(), ""));
  StartTray();
  ConnectHost();

  tray_->SetTitle("Keldo_Server");
  EXPECT_TRUE(signals_.WaitCount("NewTitle", 1));
  tray_->SetTooltip("busy");
  EXPECT_TRUE(signals_.WaitCount("NewToolTip", 1));
  ASSERT_TRUE(tray_->SetIcon(RedIco(), ""));
  EXPECT_TRUE(signals_.WaitCount("NewIcon", 1));

  EXPECT_FALSE(tray_->SetIcon({}, ""));
  const std::vector<std::uint8_t> garbage(100, 0xAB);
  EXPECT_FALSE(tray_->SetIcon(garbage, ""));
  // Signals of one sender arrive in order: once this one is in, a NewIcon would have been too.
  tray_->SetTitle("sync");
  ASSERT_TRUE(signals_.WaitCount("NewTitle", 2));
  EXPECT_EQ(signals_.Count("NewIcon"), 1);
  EXPECT_EQ(ItemProperties()["IconPixmap"].get<std::vector<Pixmap>>().size(), 2u);
  EXPECT_EQ(ItemProperties()["Title"].get<std::string>(), "sync");
}

// Given menu items, GetLayout returns them in order under root 0 with underscores doubled, every
// property present, any parent and depth answered, and the revision of the last LayoutUpdated.
TEST_F(TrayServiceTest, MenuLayoutAsHostsFetchIt) {
  ASSERT_TRUE(watcher_->Start());
  StartTray();
  ConnectHost();
  const MenuItemId first = tray_->AddMenuItem("Keldo_Node", "");
  const MenuItemId web = tray_->AddMenuItem("Logs - Web", "View web log");
  const MenuItemId exit = tray_->AddMenuItem("Exit", "Exit the whole app");
  ASSERT_TRUE(signals_.WaitCount("LayoutUpdated", 3));

  auto [revision, root] = GetLayout(0, -1);
  {
    std::lock_guard lock(signals_.mutex);
    EXPECT_EQ(revision, signals_.layout_revisions.back());
    EXPECT_LT(signals_.layout_revisions.front(), signals_.layout_revisions.back());
  }
  EXPECT_EQ(root.get<0>(), 0);
  EXPECT_EQ(root.get<1>()["children-display"].get<std::string>(), "submenu");
  const auto& children = root.get<2>();
  ASSERT_EQ(children.size(), 3u);
  const struct {
    MenuItemId id;
    const char* label;
    const char* desc;
  } want[] = {{first, "Keldo__Node", ""},
              {web, "Logs - Web", "View web log"},
              {exit, "Exit", "Exit the whole app"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].label);
    auto child = children[i].get<Layout>();
    EXPECT_EQ(child.get<0>(), want[i].id);
    EXPECT_GT(child.get<0>(), 0);
    Props& p = child.get<1>();
    EXPECT_EQ(p["label"].get<std::string>(), want[i].label);
    EXPECT_EQ(p["accessible-desc"].get<std::string>(), want[i].desc);
    EXPECT_TRUE(p["enabled"].get<bool>());
    EXPECT_TRUE(p["visible"].get<bool>());
  }

  auto [rev2, only_root] = GetLayout(0, 0);
  EXPECT_TRUE(only_root.get<2>().empty());
  auto [rev3, item] = GetLayout(web, 1);
  EXPECT_EQ(item.get<0>(), web);
  EXPECT_EQ(item.get<1>()["label"].get<std::string>(), "Logs - Web");
  EXPECT_THROW(GetLayout(99, -1), sdbus::Error);

  std::vector<ItemProps> all;
  menu_->callMethod("GetGroupProperties")
      .onInterface(kMenu)
      .withArguments(std::vector<std::int32_t>{}, std::vector<std::string>{})
      .storeResultsTo(all);
  EXPECT_EQ(all.size(), 4u) << "root and the three items";

  std::uint32_t version = 0;
  sdbus::Variant v = menu_->getProperty("Version").onInterface(kMenu);
  version = v.get<std::uint32_t>();
  EXPECT_EQ(version, 3u);
}

// Given a label or tooltip change, hosts get ItemsPropertiesUpdated for that id, not a new layout.
TEST_F(TrayServiceTest, LabelChangeIsAnnouncedAsPropertyUpdate) {
  ASSERT_TRUE(watcher_->Start());
  StartTray();
  const MenuItemId id = tray_->AddMenuItem("Show Window on Start", "");
  ConnectHost();
  (void)GetLayout(0, -1);  // as a host that reads the accessible texts does first
  const int layouts_before = signals_.Count("LayoutUpdated");

  tray_->SetMenuItemTitle(id, "Hide_Window on Start");
  tray_->SetMenuItemTooltip(id, "Hide the window when the app starts");
  tray_->SetMenuItemTitle(12345, "no such item");  // ignored
  ASSERT_TRUE(signals_.WaitCount("ItemsPropertiesUpdated", 2));
  {
    std::lock_guard lock(signals_.mutex);
    ASSERT_EQ(signals_.updated.size(), 2u);
    EXPECT_EQ(signals_.updated[0], std::make_pair(id, std::string("label=Hide__Window on Start")));
    EXPECT_EQ(
        signals_.updated[1],
        std::make_pair(id, std::string("accessible-desc=Hide the window when the app starts")));
  }
  EXPECT_EQ(signals_.Count("LayoutUpdated"), layouts_before);
  auto [revision, root] = GetLayout(0, -1);
  EXPECT_EQ(root.get<2>().at(0).get<Layout>().get<1>()["label"].get<std::string>(),
            "Hide__Window on Start");
}

// Given the one-level fetch of Qt panels' importer, which logs every property it does not know,
// the accessible text is left out unless asked for by name, and its changes are not announced
// until a host fetches the whole tree (GTK's and GNOME's clients), which gets it.
TEST_F(TrayServiceTest, AccessibleTextOnlyForHostsThatReadIt) {
  ASSERT_TRUE(watcher_->Start());
  StartTray();
  const MenuItemId id = tray_->AddMenuItem("Exit", "Exit the whole app");
  ConnectHost();
  const auto child_props = [&](std::int32_t depth, std::vector<std::string> names) {
    Layout root;
    std::uint32_t revision = 0;
    menu_->callMethod("GetLayout")
        .onInterface(kMenu)
        .withArguments(std::int32_t{0}, depth, names)
        .storeResultsTo(revision, root);
    return root.get<2>().at(0).get<Layout>().get<1>();
  };
  EXPECT_EQ(child_props(1, {}).count("accessible-desc"), 0u);
  EXPECT_EQ(child_props(1, {}).count("label"), 1u);
  tray_->SetMenuItemTooltip(id, "Not yet announced");
  tray_->SetMenuItemTitle(id, "Quit");
  ASSERT_TRUE(signals_.WaitCount("ItemsPropertiesUpdated", 1));
  EXPECT_EQ(child_props(1, {"label", "accessible-desc"})["accessible-desc"].get<std::string>(),
            "Not yet announced");
  EXPECT_EQ(child_props(-1, {})["accessible-desc"].get<std::string>(), "Not yet announced");
  tray_->SetMenuItemTooltip(id, "Now announced");
  ASSERT_TRUE(signals_.WaitCount("ItemsPropertiesUpdated", 2));
  std::lock_guard lock(signals_.mutex);
  ASSERT_EQ(signals_.updated.size(), 2u);
  EXPECT_EQ(signals_.updated[0], std::make_pair(id, std::string("label=Quit")));
  EXPECT_EQ(signals_.updated[1], std::make_pair(id, std::string("accessible-desc=Now announced")));
}

// Given clicks sent the way each host sends them, each reaches WaitForClick exactly once, in
// order, also when they arrive before anyone waits; other events and unknown ids do nothing.
TEST_F(TrayServiceTest, ClicksFromEveryHostArriveOnce) {
  ASSERT_TRUE(watcher_->Start());
  StartTray();
  const MenuItemId a = tray_->AddMenuItem("A", "");
  const MenuItemId b = tray_->AddMenuItem("B", "");
  const MenuItemId c = tray_->AddMenuItem("C", "");
  ConnectHost();

  auto event = [&](MenuItemId id, const std::string& what, sdbus::Variant data) {
    menu_->callMethod("Event").onInterface(kMenu).withArguments(id, what, data, std::uint32_t{0});
  };
  event(a, "clicked", sdbus::Variant(std::int32_t{0}));  // GNOME, libdbusmenu-glib
  event(b, "clicked", sdbus::Variant(std::string()));    // Plasma
  event(a, "hovered", sdbus::Variant(std::int32_t{0}));  // not a click
  event(0, "opened", sdbus::Variant(std::int32_t{0}));   // the root
  std::vector<MenuEvent> group = {MenuEvent(c, "clicked", sdbus::Variant(std::int32_t{0}), 0u),
                                  MenuEvent(77, "clicked", sdbus::Variant(std::int32_t{0}), 0u)};
  std::vector<std::int32_t> id_errors;
  menu_->callMethod("EventGroup").onInterface(kMenu).withArguments(group).storeResultsTo(id_errors);
  EXPECT_EQ(id_errors, std::vector<std::int32_t>{77});
  event(99, "clicked", sdbus::Variant(true));  // unknown: harmless

  // The calls above have all been answered, so every click is queued by now.
  EXPECT_EQ(tray_->WaitForClick(), a);
  EXPECT_EQ(tray_->WaitForClick(), b);
  EXPECT_EQ(tray_->WaitForClick(), c);

  std::vector<std::int32_t> updates, errors;
  menu_->callMethod("AboutToShowGroup")
      .onInterface(kMenu)
      .withArguments(std::vector<std::int32_t>{0, a, 55})
      .storeResultsTo(updates, errors);
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(errors, std::vector<std::int32_t>{55});

  // Nothing else is queued: the next click is the next one sent.
  std::atomic<MenuItemId> got{-1};
  std::thread listener([&] { got = tray_->WaitForClick().value_or(-2); });
  event(c, "clicked", sdbus::Variant(std::int32_t{0}));
  listener.join();
  EXPECT_EQ(got.load(), c);
}

// Given a left click as Plasma, Cinnamon and MATE send it, Activate succeeds and reaches
// WaitForClick as the primary action, once per call; the activation token provided before it is
// kept, to be taken once; a string that cannot be a token is refused and keeps the stored one.
TEST_F(TrayServiceTest, ActivateIsThePrimaryActionAndTheActivationTokenIsKept) {
  ASSERT_TRUE(watcher_->Start());
  StartTray();
  const MenuItemId item = tray_->AddMenuItem("A", "");
  ConnectHost();
  (void)TakeActivationToken();  // nothing left over from another test

  auto call = [&](const std::string& method, auto... args) -> std::string {
    try {
      item_->callMethod(method).onInterface(kSni).withArguments(args...);
      return "";
    } catch (const sdbus::Error& e) {
      return e.getName();
    }
  };
  EXPECT_EQ(call("ProvideXdgActivationToken", std::string("kwin-1234_abc")), "");
  EXPECT_EQ(call("Activate", std::int32_t{5}, std::int32_t{7}), "");
  EXPECT_EQ(call("SecondaryActivate", std::int32_t{5}, std::int32_t{7}), "");
  EXPECT_EQ(call("ContextMenu", std::int32_t{5}, std::int32_t{7}), "");
  EXPECT_EQ(call("Activate", std::int32_t{0}, std::int32_t{0}), "");  // a double click's second
  for (const std::string& bad : {std::string(), std::string("two words"),
                                 std::string("line\nbreak"), std::string(2000, 'x')}) {
    EXPECT_EQ(call("ProvideXdgActivationToken", bad), "org.freedesktop.DBus.Error.InvalidArgs");
  }
  EXPECT_EQ(TakeActivationToken(), std::optional<std::string>("kwin-1234_abc"));
  EXPECT_EQ(TakeActivationToken(), std::nullopt);

  // Only the two Activate calls were clicks; a menu click sent now is next in line.
  menu_->callMethod("Event").onInterface(kMenu).withArguments(
      item, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  EXPECT_EQ(tray_->WaitForClick(), kPrimaryAction);
  EXPECT_EQ(tray_->WaitForClick(), kPrimaryAction);
  EXPECT_EQ(tray_->WaitForClick(), item);
}

// Given a check-mark item, hosts see its toggle type and state in the layout and a change of
// state as a property update; the state of a plain item cannot be set.
TEST_F(TrayServiceTest, CheckMarkItem) {
  ASSERT_TRUE(watcher_->Start());
  StartTray();
  const MenuItemId plain = tray_->AddMenuItem("Hide Window on Start", "");
  const MenuItemId check = tray_->AddCheckMenuItem("Start at Login", "at login", true);
  ConnectHost();

  auto [revision, root] = GetLayout(0, -1);
  const auto& children = root.get<2>();
  ASSERT_EQ(children.size(), 2u);
  Props plain_props = children[0].get<Layout>().get<1>();
  Props check_props = children[1].get<Layout>().get<1>();
  EXPECT_EQ(plain_props.count("toggle-type"), 0u);
  EXPECT_EQ(check_props["toggle-type"].get<std::string>(), "checkmark");
  EXPECT_EQ(check_props["toggle-state"].peekValueType(), "i");
  EXPECT_EQ(check_props["toggle-state"].get<std::int32_t>(), 1);

  tray_->SetMenuItemChecked(plain, true);  // ignored
  tray_->SetMenuItemChecked(check, false);
  tray_->SetMenuItemTitle(check, "sync");
  ASSERT_TRUE(signals_.WaitCount("ItemsPropertiesUpdated", 2));
  {
    std::lock_guard lock(signals_.mutex);
    EXPECT_EQ(signals_.updated,
              (std::vector<std::pair<std::int32_t, std::string>>{{check, "toggle-state=0"},
                                                                 {check, "label=sync"}}));
  }
  sdbus::Variant state;
  menu_->callMethod("GetProperty")
      .onInterface(kMenu)
      .withArguments(check, std::string("toggle-state"))
      .storeResultsTo(state);
  EXPECT_EQ(state.get<std::int32_t>(), 0);
}

// Given other threads changing labels, title and icon while a host keeps fetching, every reply
// holds one of the values set, whole (run under TSan in CI).
TEST_F(TrayServiceTest, ChangesFromOtherThreadsWhileHostFetches) {
  ASSERT_TRUE(watcher_->Start());
  ASSERT_TRUE(tray_->SetIcon(RedIco(), ""));
  StartTray();
  const MenuItemId id = tray_->AddMenuItem("even", "");
  ConnectHost();
  // A bounded number of changes: an unbounded stream floods the bus faster than hosts read.
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 300; ++i) {
      tray_->SetMenuItemTitle(id, i % 2 ? "odd_" : "even");
      tray_->SetTitle(i % 2 ? "odd" : "even");
      (void)tray_->SetIcon(RedIco(), "");  // the same valid file: cannot fail
      if (i % 16 == 0) tray_->AddMenuItem("more", "");
    }
    done = true;
  });
  for (int fetches = 0; !done || fetches < 50; ++fetches) {
    auto [revision, root] = GetLayout(0, -1);
    const std::string label =
        root.get<2>().at(0).get<Layout>().get<1>()["label"].get<std::string>();
    EXPECT_TRUE(label == "odd__" || label == "even") << label;
    Props props = ItemProperties();
    EXPECT_EQ(props["IconPixmap"].get<std::vector<Pixmap>>().size(), 2u);
  }
  changer.join();
}

// Given the pictures of a real icon (a 256 px image among them, ~340 KiB an answer), the
// watcher and several hosts that all read the item at the moment it appears each get them: a
// panel's start is no flood. (Refusing once a single answer sat unread failed some of them.)
TEST_F(TrayServiceTest, HostsReadingTheItemAtOnceEachGetThePictures) {
  ASSERT_TRUE(watcher_->Start());
  ASSERT_TRUE(tray_->SetIcon(RedIco({16, 24, 32, 48, 64, 256}), ""));
  StartTray();
  ConnectHost();
  constexpr int kHosts = 6;
  std::vector<std::unique_ptr<sdbus::IConnection>> connections;
  std::vector<std::unique_ptr<sdbus::IProxy>> items;
  for (int i = 0; i < kHosts; ++i) {
    connections.push_back(sdbus::createSessionBusConnectionWithAddress(bus_->address()));
    items.push_back(sdbus::createProxy(*connections.back(), item_name_, "/StatusNotifierItem"));
    items.back()->finishRegistration();
  }
  std::mutex mutex;
  std::condition_variable done;
  int answers = 0;
  std::vector<std::string> failures;
  for (auto& item : items) {
    item->callMethodAsync("GetAll")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(std::string(kSni))
        .uponReplyInvoke([&](const sdbus::Error* error, const Props& props) {
          std::lock_guard lock(mutex);
          if (error != nullptr) {
            failures.push_back(error->getName() + ": " + error->getMessage());
          } else if (props.at("IconPixmap").get<std::vector<Pixmap>>().size() != 6) {
            failures.push_back("an answer without the six pictures");
          }
          ++answers;
          done.notify_all();
        });
  }
  std::vector<std::unique_ptr<BusLoopThread>> loops;
  for (auto& connection : connections) loops.push_back(std::make_unique<BusLoopThread>(*connection));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kDeadline, [&] { return answers == kHosts; }));
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
  loops.clear();
}

// Given Quit from several threads at once while a listener waits, Run returns once, on_exit
// runs once and the listener is released.
TEST_F(TrayServiceTest, QuitFromAnyThreadEndsRunOnce) {
  StartTray();
  std::optional<MenuItemId> click = 1;
  std::thread listener([&] { click = tray_->WaitForClick(); });
  std::thread q1([&] { tray_->Quit(); });
  std::thread q2([&] { tray_->Quit(); });
  q1.join();
  q2.join();
  listener.join();
  ASSERT_TRUE(WaitRunDone());
  EXPECT_TRUE(run_result_) << run_result_.error().message;
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_EQ(click, std::nullopt);
  EXPECT_EQ(tray_->WaitForClick(), std::nullopt);
}

// Given no session bus, Run returns an error at once and never calls on_ready.
// The environment's bus is what the program uses, so that is the path tested.
TEST_F(TrayServiceTest, NoSessionBusIsAnError) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto tray = TrayService::Create(TrayServiceOptions{"keldo_node", "", false, ""});
  bool ready = false, exited = false;
  utils::Status s = tray->Run([&] { ready = true; }, [&] { exited = true; });
  EXPECT_FALSE(s);
  EXPECT_FALSE(ready);
  EXPECT_FALSE(exited);
  EXPECT_EQ(tray->WaitForClick(), std::nullopt);
  if (old) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// Given the bus dies under a running tray, Run returns an error instead of the process aborting,
// and later calls on the service are harmless.
TEST_F(TrayServiceTest, LosingTheBusEndsRunWithAnError) {
  ASSERT_TRUE(watcher_->Start());
  StartTray();
  const MenuItemId id = tray_->AddMenuItem("A", "");
  ASSERT_TRUE(watcher_->WaitForRegistrations(1, kDeadline));
  bus_->Kill();
  ASSERT_TRUE(WaitRunDone());
  EXPECT_FALSE(run_result_);
  EXPECT_EQ(exits_.load(), 0);
  EXPECT_EQ(tray_->WaitForClick(), std::nullopt);
  tray_->SetTitle("after");
  tray_->SetMenuItemTitle(id, "after");
  tray_->AddMenuItem("B", "");
  EXPECT_TRUE(tray_->SetIcon(RedIco(), ""));
  tray_->Quit();
}

// Notification bodies carry outside text; a service that reads markup gets it escaped, so it
// shows as written, and one that does not gets it as it is.
TEST(SniNotifierTest, BodiesAreEscapedForServicesThatReadMarkup) {
  auto bus = PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message;
  const std::string body = "error writing /home/a&b/<config>.json: No space left";
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string received;
  } cases[] = {
      {"markup", {"body", "body-markup"},
       "error writing /home/a&amp;b/&lt;config&gt;.json: No space left"},
      {"plain text", {"body"}, body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeNotifications service((*bus)->address(), c.capabilities);
    ASSERT_TRUE(service.Start());
    auto connection = sdbus::createSessionBusConnectionWithAddress((*bus)->address());
    testkit::BusLoopThread loop(*connection);
    SniNotifier notifier(*connection);
    notifier.Send({"Keldo Node", "Settings not saved", body});
    ASSERT_TRUE(service.WaitForCount(1, kDeadline));
    EXPECT_EQ(service.Received()[0].body, c.received);
  }
}

}  // namespace
}  // namespace display
