// GoogleTest first: Xlib's None and Status macros would rename its own names.
#include <gtest/gtest.h>

#include "display/xembed/dock_protocol.h"

namespace display::xembed {
namespace {

constexpr Atom kSelection = 301, kOpcode = 302, kManager = 303, kOtherSelection = 399;

TrayAtoms Atoms() {
  TrayAtoms atoms;
  atoms.selection = kSelection;
  atoms.opcode = kOpcode;
  atoms.manager = kManager;
  return atoms;
}

// The dock request carries the fields every tray reads: opcode type, format 32, the request
// code and our window in the slots the protocol gives them.
TEST(DockProtocolTest, DockRequestAndEmbedInfo) {
  const XClientMessageEvent m = DockRequest(nullptr, Atoms(), 0x500, 0x1234, 77);
  EXPECT_EQ(m.type, ClientMessage);
  EXPECT_EQ(m.window, 0x500u);
  EXPECT_EQ(m.message_type, kOpcode);
  EXPECT_EQ(m.format, 32);
  EXPECT_EQ(m.data.l[0], 77);
  EXPECT_EQ(m.data.l[1], 0) << "SYSTEM_TRAY_REQUEST_DOCK";
  EXPECT_EQ(m.data.l[2], 0x1234);
  EXPECT_EQ(m.data.l[3], 0);
  EXPECT_EQ(m.data.l[4], 0);
  EXPECT_EQ(XEmbedInfo(), (std::array<long, 2>{0, 1})) << "version 0, XEMBED_MAPPED";
  EXPECT_EQ(SelectionName(0), "_NET_SYSTEM_TRAY_S0");
  EXPECT_EQ(SelectionName(2), "_NET_SYSTEM_TRAY_S2");
}

// Only a MANAGER message for our screen's selection names a tray manager.
TEST(DockProtocolTest, ReadsManagerAnnouncements) {
  struct Case {
    const char* name;
    int type;
    Atom message_type;
    int format;
    Atom selection;
    Window expected;
  } cases[] = {
      {"our tray", ClientMessage, kManager, 32, kSelection, 0x600},
      {"another screen's tray", ClientMessage, kManager, 32, kOtherSelection, None},
      {"another message", ClientMessage, kOpcode, 32, kSelection, None},
      {"wrong format", ClientMessage, kManager, 8, kSelection, None},
      {"not a client message", PropertyNotify, kManager, 32, kSelection, None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XEvent event{};
    event.xclient.type = c.type;
    event.xclient.message_type = c.message_type;
    event.xclient.format = c.format;
    event.xclient.data.l[0] = 1;
    event.xclient.data.l[1] = static_cast<long>(c.selection);
    event.xclient.data.l[2] = 0x600;
    EXPECT_EQ(AnnouncedManager(event, Atoms()), c.expected);
  }
}

// The icon docks only while no watcher takes the D-Bus icon and a manager exists; a restarted
// manager gets a fresh dock request; a watcher arriving withdraws it, and its leaving docks again.
TEST(DockProtocolTest, DocksOnlyWithoutWatcherAndFollowsManagers) {
  using A = DockState::Action;
  enum Input { kWatcher, kNoWatcher, kManagerA, kManagerB, kDestroyA, kDestroyOther, kToRoot };
  struct Step {
    Input input;
    A expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"manager before the bus answers, then no watcher",
       {{kManagerA, A::kNone}, {kNoWatcher, A::kDock}}},
      {"no watcher, manager later", {{kNoWatcher, A::kNone}, {kManagerA, A::kDock}}},
      {"watcher present: never docks",
       {{kWatcher, A::kNone}, {kManagerA, A::kNone}, {kManagerB, A::kNone}}},
      {"panel restart: withdraw, then dock with the new one",
       {{kNoWatcher, A::kNone}, {kManagerA, A::kDock}, {kDestroyA, A::kWithdraw},
        {kManagerB, A::kDock}}},
      {"same manager announced again: dock again",
       {{kNoWatcher, A::kNone}, {kManagerA, A::kDock}, {kManagerA, A::kDock}}},
      {"another window destroyed", {{kNoWatcher, A::kNone}, {kManagerA, A::kDock},
                                    {kDestroyOther, A::kNone}}},
      {"watcher comes and goes",
       {{kNoWatcher, A::kNone}, {kManagerA, A::kDock}, {kWatcher, A::kWithdraw},
        {kNoWatcher, A::kDock}}},
      {"tray quit and gave the icon back",
       {{kNoWatcher, A::kNone}, {kManagerA, A::kDock}, {kToRoot, A::kWithdraw},
        {kDestroyA, A::kNone}, {kManagerB, A::kDock}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DockState state;
    int i = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(i++);
      A got = A::kNone;
      switch (s.input) {
        case kWatcher: got = state.SetWatcherPresent(true); break;
        case kNoWatcher: got = state.SetWatcherPresent(false); break;
        case kManagerA: got = state.ManagerFound(0xA); break;
        case kManagerB: got = state.ManagerFound(0xB); break;
        case kDestroyA: got = state.WindowDestroyed(0xA); break;
        case kDestroyOther: got = state.WindowDestroyed(0xC); break;
        case kToRoot: got = state.IconReparentedToRoot(); break;
      }
      EXPECT_EQ(got, s.expected);
    }
  }
}

}  // namespace
}  // namespace display::xembed
