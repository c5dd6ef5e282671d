/*
 * Exercises the bus through its public calls: overflow, waiting, a buffer of zero, concurrent use
 * and the configured buffer sizes. Where a test waits for an event, a ten-second limit turns a
 * lost one into a failure instead of a hang.
 */
#include "events/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "events/types.h"

using namespace std::chrono_literals;

namespace fp::events {
namespace {

// Takes whatever is queued at this moment without waiting, so the result is complete only once the
// publishers have finished.
std::vector<int> DrainAll(const Subscription<int>& s) {
  std::vector<int> out;
  while (auto v = s.TryReceive()) out.push_back(*v);
  return out;
}

TEST(EventBus, PublishWithoutSubscribersDoesNothing) {
  Bus<int> bus(4);
  bus.Publish(1);
  auto s = bus.Subscribe();
  // Subscribing after a publish does not deliver the earlier event.
  EXPECT_FALSE(s.TryReceive().has_value());
  bus.Publish(2);
  EXPECT_EQ(DrainAll(s), std::vector<int>{2});
}

TEST(EventBus, SlowSubscriberMissesOverflowFastOneGetsAllInOrder) {
  Bus<int> bus(4);
  auto slow = bus.Subscribe();
  auto fast = bus.Subscribe();
  std::vector<int> fast_got;
  for (int i = 1; i <= 10; ++i) {
    bus.Publish(i);
    while (auto v = fast.TryReceive()) fast_got.push_back(*v);
  }
  EXPECT_EQ(fast_got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Events 1 to 4 fill the four places and 5 to 10 are refused, so overflow costs the newest
  // events, not the oldest.
  EXPECT_EQ(DrainAll(slow), (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventBus, ReceiveWaitsForAPublishAndEndsWithItsContext) {
  Bus<int> bus(4);
  auto s = bus.Subscribe();
  // The publish may come before or after Receive begins to wait; the buffer holds the event either
  // way.
  std::jthread pub([&] { bus.Publish(7); });
  auto v = s.Receive(Context::Background().WithTimeout(10s).ctx);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);

  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(s.Receive(ctx).has_value());
}

TEST(EventBus, ZeroBufferDeliversOnlyToAWaitingSubscriber) {
  Bus<int> bus(0);
  auto s = bus.Subscribe();
  bus.Publish(1);  // nobody waiting: missed
  EXPECT_FALSE(s.TryReceive().has_value());

  std::optional<int> got;
  std::atomic<bool> done{false};
  // The plain variable got is read only after the join, which orders it after the write in this
  // thread.
  std::jthread rx([&] {
    got = s.Receive(Context::Background().WithTimeout(10s).ctx);
    done = true;
  });
  // Publish until the waiting receiver takes one (each try is a fresh offer).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    bus.Publish(2);
    std::this_thread::yield();
  }
  rx.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 2);
}

TEST(EventBus, ConcurrentPublishersAndSubscribers) {
  Bus<int> bus(1000);
  std::vector<Subscription<int>> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(bus.Subscribe());
  {
    // Leaving this scope joins the threads, so draining starts after the last publish.
    std::vector<std::jthread> pubs;
    for (int t = 0; t < 4; ++t) {
      pubs.emplace_back([&] {
        for (int i = 0; i < 100; ++i) bus.Publish(i);
      });
    }
    pubs.emplace_back([&] { (void)bus.Subscribe(); });
  }
  // Four publishers of 100 events stay under the 1000 places. Their interleaving is not fixed, so
  // only the count is checked.
  for (auto& s : subs) EXPECT_EQ(DrainAll(s).size(), 400u);
}

TEST(EventBus, TheThreeInstances) {
  auto b = NewBuses();
  EXPECT_EQ(b.Identity->BufLen(), 4u);
  EXPECT_EQ(b.Connectivity->BufLen(), 16u);
  EXPECT_EQ(b.Storage->BufLen(), 16u);
  auto st = b.Storage->Subscribe();
  auto cn = b.Connectivity->Subscribe();
  auto id = b.Identity->Subscribe();
  b.Storage->Publish(StorageChanged{.Status = "degraded"});
  b.Connectivity->Publish(ConnectivityChanged{.Online = true});
  b.Identity->Publish(IdentityReady{});
  EXPECT_EQ(st.TryReceive()->Status, "degraded");
  EXPECT_TRUE(cn.TryReceive()->Online);
  EXPECT_TRUE(id.TryReceive().has_value());
}

}  // namespace
}  // namespace fp::events
