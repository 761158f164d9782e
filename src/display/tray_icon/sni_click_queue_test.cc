#include "display/tray_icon/sni_click_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace display {
namespace {

// Given clicks while nobody waits, they are handed out later in order, up to the capacity.
TEST(SniClickQueueTest, KeepsClicksInOrderUpToCapacity) {
  SniClickQueue q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.Push(3)) << "beyond capacity a click is dropped, never blocks";
  EXPECT_EQ(q.Wait(), 1);
  EXPECT_EQ(q.Wait(), 2);
  EXPECT_TRUE(q.Push(4));
  EXPECT_EQ(q.Wait(), 4);
}

// Given a listener blocked in Wait, Close wakes it with nullopt, and later waits end at once.
TEST(SniClickQueueTest, CloseEndsWaitsNowAndLater) {
  SniClickQueue q(4);
  std::optional<MenuItemId> got = 7;
  std::thread listener([&] { got = q.Wait(); });
  q.Close();
  listener.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(q.Push(1));
  EXPECT_EQ(q.Wait(), std::nullopt);
}

}  // namespace
}  // namespace display
