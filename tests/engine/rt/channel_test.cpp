#include "engine/rt/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "rt_test.hpp"

namespace pontra::rt {
namespace {

using test::kLimit;
using test::run_on;

TEST(Channel, ClosesOnlyAfterLastSenderAndDrain) {
  for (int extra_senders : {0, 1, 3}) {
    SCOPED_TRACE(extra_senders);
    auto [tx, rx] = Channel<int>();
    std::vector<Sender<int>> others(extra_senders, tx);
    EXPECT_FALSE(tx.send(1));
    for (auto& s : others) EXPECT_FALSE(s.send(2));
    tx.reset();
    for (std::size_t i = 0; i < others.size(); ++i) {
      EXPECT_FALSE(rx.closed()) << "closed while a sender is alive";
      others[i].reset();
    }
    // Everything sent is still delivered, in order, after the last sender went.
    EXPECT_FALSE(rx.closed());
    EXPECT_EQ(rx.try_recv(), 1);
    for (int i = 0; i < extra_senders; ++i) EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_TRUE(rx.closed());
    EXPECT_EQ(rx.recv_for(kLimit), std::nullopt) << "a closed channel must not block";
  }
}

TEST(Channel, SendAfterReceiverGoneHandsValueBack) {
  auto [tx, rx] = Channel<std::unique_ptr<int>>();
  auto queued = std::make_shared<int>(0);
  {
    auto [tx2, rx2] = Channel<std::shared_ptr<int>>();
    tx2.send(queued);
    EXPECT_EQ(queued.use_count(), 2);
    rx2 = Receiver<std::shared_ptr<int>>();
    EXPECT_EQ(queued.use_count(), 1) << "values still queued are released with the receiver";
  }
  EXPECT_FALSE(tx.is_closed());
  rx = Receiver<std::unique_ptr<int>>();
  EXPECT_TRUE(tx.is_closed());
  auto value = std::make_unique<int>(7);
  int* raw = value.get();
  auto back = tx.send(std::move(value));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get(), raw);

  Sender<std::unique_ptr<int>> empty;
  EXPECT_TRUE(empty.is_closed());
  EXPECT_TRUE(empty.send(std::make_unique<int>(1)).has_value());
}

TEST(Channel, PlainThreadReceivesFromAnotherThread) {
  auto [tx, rx] = Channel<int>();
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(0)), std::nullopt);
  EXPECT_FALSE(rx.closed());
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 3; ++i) tx.send(i);
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv_for(kLimit), i);
  EXPECT_EQ(rx.recv_for(kLimit), std::nullopt);
  EXPECT_TRUE(rx.closed());
  producer.join();
}

TEST(Channel, CoroutineIsWokenByPlainThreadAndSeesClose) {
  Runtime runtime;
  auto [tx, rx] = Channel<int>();
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 100; ++i) tx.send(i);
  });
  auto got = run_on(runtime, [](Receiver<int>& r) -> Awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// A receive cancelled at any moment either took the value or left it queued.
TEST(Channel, CancelledReceiveLosesNothing) {
  Runtime runtime;
  auto [tx, rx] = Channel<int>();
  constexpr int kRounds = 300;
  int taken = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto got = std::make_shared<std::atomic<int>>(0);
    auto task = runtime.spawn([](Receiver<int>& r, std::shared_ptr<std::atomic<int>> g) -> Awaitable<void> {
      if (co_await r.recv()) g->fetch_add(1);
    }(rx, got));
    tx.send(i);
    task.cancel();
    ASSERT_TRUE(task.wait_for(kLimit).has_value());
    taken += got->load();
  }
  int left = 0;
  while (rx.try_recv()) ++left;
  EXPECT_EQ(taken + left, kRounds);
}

struct Stamp {
  int producer;
  int seq;
};

// Several producer threads, one receiver: nothing lost, nothing twice, each sender's order kept.
void check_stamps(const std::vector<Stamp>& got, int producers, int per_producer) {
  ASSERT_EQ(got.size(), static_cast<std::size_t>(producers * per_producer));
  std::vector<int> next(producers, 0);
  for (const auto& s : got) {
    ASSERT_EQ(s.seq, next[s.producer]) << "producer " << s.producer;
    ++next[s.producer];
  }
}

TEST(Channel, StressManyProducersOneReceiver) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  enum class Consumer { coroutine, plain_thread };
  for (auto consumer : {Consumer::coroutine, Consumer::plain_thread}) {
    SCOPED_TRACE(static_cast<int>(consumer));
    Runtime runtime({.workers = 3});
    auto [tx, rx] = Channel<Stamp>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx] {
        for (int i = 0; i < kEach; ++i) tx.send(Stamp{p, i});
      });
    }
    tx.reset();
    std::vector<Stamp> got;
    if (consumer == Consumer::coroutine) {
      got = run_on(runtime, [](Receiver<Stamp>& r) -> Awaitable<std::vector<Stamp>> {
        std::vector<Stamp> out;
        while (auto v = co_await r.recv()) out.push_back(*v);
        co_return out;
      }(rx));
    } else {
      while (auto v = rx.recv_for(kLimit)) got.push_back(*v);
      EXPECT_TRUE(rx.closed());
    }
    for (auto& t : producers) t.join();
    check_stamps(got, kProducers, kEach);
  }
}

}  // namespace
}  // namespace pontra::rt
