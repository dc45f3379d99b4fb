#include "engine/rt/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/rt/inbox.hpp"
#include "rt_test.hpp"

namespace pontra::rt {
namespace {

using test::kLimit;
using test::run_on;

TEST(BoundedChannel, TrySendReportsFullAndClosedAndHandsTheValueBack) {
  auto [tx, rx] = BoundedChannel<std::unique_ptr<int>>(2);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)).sent());
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)).sent());
  auto third = std::make_unique<int>(3);
  int* raw = third.get();
  auto full = tx.try_send(std::move(third));
  EXPECT_EQ(full.status, SendStatus::full);
  ASSERT_TRUE(full.value.has_value());
  EXPECT_EQ(full.value->get(), raw) << "the refused value comes back unchanged";

  // Taking one makes room for exactly one.
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(std::move(*full.value)).sent());
  EXPECT_EQ(tx.try_send(std::make_unique<int>(4)).status, SendStatus::full);
  EXPECT_EQ(rx.size(), 2u);

  rx = BoundedReceiver<std::unique_ptr<int>>();
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send(std::make_unique<int>(5));
  EXPECT_EQ(closed.status, SendStatus::closed);
  ASSERT_TRUE(closed.value.has_value());
  EXPECT_EQ(**closed.value, 5);

  BoundedSender<int> empty;
  EXPECT_EQ(empty.try_send(1).status, SendStatus::closed);
}

TEST(BoundedChannel, ZeroCapacityHoldsOne) {
  auto [tx, rx] = BoundedChannel<int>(0);
  EXPECT_TRUE(tx.try_send(1).sent());
  EXPECT_EQ(tx.try_send(2).status, SendStatus::full);
}

TEST(BoundedChannel, ClosesOnlyAfterLastSenderAndDrain) {
  auto [tx, rx] = BoundedChannel<int>(4);
  auto other = tx;
  EXPECT_TRUE(tx.try_send(1).sent());
  EXPECT_TRUE(other.try_send(2).sent());
  tx.reset();
  EXPECT_FALSE(rx.closed()) << "closed while a sender is alive";
  other.reset();
  EXPECT_FALSE(rx.closed()) << "closed with values still queued";
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.recv_for(kLimit), std::nullopt) << "a closed channel must not block";
}

TEST(BoundedChannel, AwaitedSendWaitsForRoomAndKeepsOrder) {
  Runtime runtime;
  auto [tx, rx] = BoundedChannel<int>(1);
  ASSERT_TRUE(tx.try_send(0).sent());
  std::atomic<int> sent{0};
  auto producer = runtime.spawn([](BoundedSender<int> out, std::atomic<int>& count) -> Awaitable<void> {
    for (int i = 1; i <= 50; ++i) {
      if (co_await out.send(i)) co_return;
      ++count;
    }
  }(tx, sent));
  tx.reset();
  // The producer can be at most one value ahead of what was taken: the queue holds one.
  std::vector<int> got;
  while (auto v = rx.recv_for(kLimit)) {
    EXPECT_LE(sent.load(), static_cast<int>(got.size()) + 1);
    got.push_back(*v);
  }
  ASSERT_TRUE(producer.wait_for(kLimit).has_value());
  ASSERT_EQ(got.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(got[i], i);
  EXPECT_TRUE(rx.closed());
}

TEST(BoundedChannel, SendWaitingForRoomGetsItsValueBackWhenTheReceiverGoes) {
  Runtime runtime;
  auto [tx, rx] = BoundedChannel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first").sent());
  auto [done_tx, done_rx] = Oneshot<std::optional<std::string>>();
  runtime.spawn([](BoundedSender<std::string> out, OneshotSender<std::optional<std::string>> done) -> Awaitable<void> {
    done.send(co_await out.send("second"));
  }(tx, std::move(done_tx)));
  EXPECT_EQ(done_rx.wait_for(std::chrono::milliseconds(50)), std::nullopt) << "the send must wait while full";
  rx = BoundedReceiver<std::string>();
  auto back = done_rx.wait_for(kLimit);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::optional<std::string>("second"));
}

TEST(BoundedChannel, CoroutineReceivesFromPlainThreadsWithoutLossOrDuplicates) {
  constexpr int kProducers = 3;
  constexpr int kEach = 2000;
  Runtime runtime({.workers = 2});
  auto [tx, rx] = BoundedChannel<int>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, out = tx] {
      for (int i = 0; i < kEach; ++i) {
        int v = p * kEach + i;
        // A plain thread has no awaitable send: it retries a full queue.
        for (;;) {
          auto r = out.try_send(v);
          if (r.sent()) break;
          ASSERT_EQ(r.status, SendStatus::full);
          std::this_thread::yield();
        }
      }
    });
  }
  tx.reset();
  auto got = run_on(runtime, [](BoundedReceiver<int>& in) -> Awaitable<std::vector<int>> {
    std::vector<int> all;
    while (auto v = co_await in.recv()) all.push_back(*v);
    co_return all;
  }(rx));
  for (auto& t : producers) t.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  std::vector<int> last(kProducers, -1);
  std::vector<bool> seen(kProducers * kEach, false);
  for (int v : got) {
    EXPECT_FALSE(seen[v]) << "duplicate " << v;
    seen[v] = true;
    EXPECT_GT(v, last[v / kEach]) << "one producer's values out of order";
    last[v / kEach] = v;
  }
}

TEST(Inbox, FixedOrderTakesAQueueOnlyWhenTheOnesBeforeItAreEmpty) {
  Channel<std::string> urgent;
  BoundedChannel<std::string> bulk(8);
  BoundedChannel<std::string> wake(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bulk.tx.try_send("b" + std::to_string(i)).sent());
  ASSERT_TRUE(wake.tx.try_send("w").sent());
  urgent.tx.send("u0");
  Inbox<std::string, std::string, std::string> inbox(fixed_order, std::move(urgent.rx), std::move(bulk.rx),
                                                     std::move(wake.rx));
  std::vector<std::string> order;
  auto take = [&] {
    auto item = inbox.try_recv();
    ASSERT_TRUE(item.has_value());
    ASSERT_LT(item->index(), 3u);
    std::visit(
        [&](auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) order.push_back(v);
        },
        *item);
  };
  take();
  take();
  urgent.tx.send("u1");  // arrives behind b0 and still goes ahead of the rest
  take();
  take();
  take();
  take();
  EXPECT_EQ(order, (std::vector<std::string>{"u0", "b0", "u1", "b1", "b2", "w"}));
  // Taking from the bounded queue made room in it.
  EXPECT_TRUE(bulk.tx.try_send("b3").sent());
}

}  // namespace
}  // namespace pontra::rt
