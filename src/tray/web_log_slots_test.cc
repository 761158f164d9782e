#include "tray/web_log_slots.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tray {
namespace {

using std::chrono::seconds;
using Clock = ConnectionSlots::Clock;

// Connections as socket pairs: the slots get one end, the test keeps the peer, which reads the
// end of the stream once the slots shut a connection down.
class SlotsTest : public ::testing::Test {
 protected:
  ~SlotsTest() override {
    for (auto& [name, ends] : conns_) {
      ::close(ends.ours);
      ::close(ends.peer);
    }
  }

  // Adds connection `name` at `t` seconds and has the library start it.
  ConnectionSlots::Conn* Connect(const std::string& name, int t) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conns_[name] = {fds[0], fds[1]};
    EXPECT_TRUE(slots_.Add(fds[0], At(t)));
    return slots_.Started(fds[0]);
  }

  // The connections the slots have shut down, by name.
  std::vector<std::string> Ended() {
    std::vector<std::string> ended;
    for (auto& [name, ends] : conns_) {
      pollfd fd{ends.peer, POLLIN, 0};
      char c;
      if (::poll(&fd, 1, 0) == 1 && ::recv(ends.peer, &c, 1, MSG_DONTWAIT) == 0) {
        ended.push_back(name);
      }
    }
    return ended;
  }

  static Clock::time_point At(int t) { return Clock::time_point() + seconds(t); }

  ConnectionSlots slots_{{.capacity = 3, .header = seconds(10), .idle = seconds(30)}};

 private:
  struct Ends {
    int ours, peer;
  };
  std::map<std::string, Ends> conns_;
};

// When the slots are full, a new connection takes the place of the one that has waited longest
// for a request (a first request or a later one alike); connections being answered go last, the
// oldest answer first.
TEST_F(SlotsTest, AFullSetGivesWayToTheLongestWaiting) {
  ConnectionSlots::Conn* a = Connect("a", 0);
  ConnectionSlots::Conn* b = Connect("b", 1);
  ConnectionSlots::Conn* c = Connect("c", 2);
  slots_.Serving(a, true, At(3));
  slots_.Serving(a, false, At(4));  // answered: now waiting since 4
  slots_.Serving(b, true, At(5));   // being answered
  EXPECT_EQ(Ended(), std::vector<std::string>{});

  ConnectionSlots::Conn* d = Connect("d", 6);  // c waited since 2, a since 4
  EXPECT_EQ(Ended(), std::vector<std::string>{"c"});
  slots_.Closed(c);  // the library notices and closes it

  ConnectionSlots::Conn* e = Connect("e", 7);  // a waited since 4, d since 6
  EXPECT_EQ(Ended(), (std::vector<std::string>{"a", "c"}));
  slots_.Closed(a);

  slots_.Serving(d, true, At(8));
  slots_.Serving(e, true, At(9));
  Connect("f", 10);  // all three answering: b's answer is the oldest
  EXPECT_EQ(Ended(), (std::vector<std::string>{"a", "b", "c"}));
}

// A connection is ended once its first headers are 10 s overdue or, after an answer, once 30 s
// pass without a next request; one being answered has no deadline.
TEST_F(SlotsTest, ExpiresOverdueHeadersAndIdleConnections) {
  ConnectionSlots::Conn* fresh = Connect("fresh", 0);
  ConnectionSlots::Conn* answered = Connect("answered", 0);
  ConnectionSlots::Conn* busy = Connect("busy", 0);
  slots_.Serving(answered, true, At(1));
  slots_.Serving(answered, false, At(2));
  slots_.Serving(busy, true, At(1));

  slots_.Expire(At(10));
  EXPECT_EQ(Ended(), std::vector<std::string>{});
  slots_.Expire(At(11));
  EXPECT_EQ(Ended(), std::vector<std::string>{"fresh"});
  slots_.Expire(At(32));
  EXPECT_EQ(Ended(), (std::vector<std::string>{"fresh"}));
  slots_.Expire(At(33));
  EXPECT_EQ(Ended(), (std::vector<std::string>{"answered", "fresh"}));
  slots_.Expire(At(1000));
  EXPECT_EQ(Ended(), (std::vector<std::string>{"answered", "fresh"}));

  // A refused socket and closed connections free their places: the set is empty again.
  slots_.Closed(fresh);
  slots_.Closed(answered);
  slots_.Closed(busy);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_TRUE(slots_.Add(fds[0], At(0)));
  EXPECT_FALSE(slots_.Empty());
  slots_.Refused(fds[0]);
  EXPECT_TRUE(slots_.Empty());
  EXPECT_EQ(slots_.Started(fds[0]), nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tray
