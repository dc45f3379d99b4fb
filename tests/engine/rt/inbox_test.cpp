#include "engine/rt/inbox.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "rt_test.hpp"

namespace pontra::rt {
namespace {

using test::kLimit;
using test::run_on;

TEST(Inbox, EveryQueueIsServedWhenAllAreBusy) {
  constexpr int kEach = 1000;
  constexpr int kTaken = 400;
  for (std::uint64_t seed : {1u, 7u, 12345u}) {
    SCOPED_TRACE(seed);
    Channel<int> a, b, c, d;
    for (int i = 0; i < kEach; ++i) {
      a.tx.send(i);
      b.tx.send(i);
      c.tx.send(i);
      d.tx.send(i);
    }
    Inbox<int, int, int, int> inbox(seed, std::move(a.rx), std::move(b.rx), std::move(c.rx), std::move(d.rx));
    std::array<int, 4> served{};
    for (int n = 0; n < kTaken; ++n) {
      auto item = inbox.try_recv();
      ASSERT_TRUE(item.has_value());
      const auto q = item->index();
      ASSERT_LT(q, 4u);
      // Queues are taken from front to back, so the value is how often the queue was served before.
      int value = -1;
      std::visit(
          [&](auto v) {
            if constexpr (std::is_same_v<decltype(v), int>) value = v;
          },
          *item);
      EXPECT_EQ(value, served[q]);
      ++served[q];
    }
    // A fixed order or a biased start would starve some queue; a uniform start gives each about a quarter.
    for (int q = 0; q < 4; ++q) {
      EXPECT_GT(served[q], kTaken / 4 - 40) << "queue " << q;
      EXPECT_LT(served[q], kTaken / 4 + 40) << "queue " << q;
    }
  }
}

TEST(Inbox, ClosedIsReportedOncePerQueueAfterItsValues) {
  Channel<int> numbers;
  Channel<std::string> words;
  numbers.tx.send(1);
  numbers.tx.send(2);
  words.tx.send("w");
  numbers.tx.reset();
  Inbox<int, std::string> inbox(3, std::move(numbers.rx), std::move(words.rx));

  std::vector<std::string> seen;
  while (auto item = inbox.try_recv()) {
    switch (item->index()) {
      case 0:
        seen.push_back("n" + std::to_string(std::get<0>(*item)));
        break;
      case 1:
        seen.push_back(std::get<1>(*item));
        break;
      default:
        seen.push_back("closed" + std::to_string(std::get<2>(*item).queue));
    }
  }
  // The closed queue's values come first, its close once; the open queue keeps the inbox open.
  std::vector<std::string> numbers_seen;
  for (const auto& s : seen) {
    if (s != "w") numbers_seen.push_back(s);
  }
  EXPECT_EQ(numbers_seen, (std::vector<std::string>{"n1", "n2", "closed0"}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "w"), 1);
  EXPECT_FALSE(inbox.closed());
  EXPECT_EQ(inbox.recv_for(std::chrono::seconds(0)), std::nullopt);

  words.tx.reset();
  auto last = inbox.recv_for(kLimit);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::get<2>(*last), Closed{1});
  EXPECT_TRUE(inbox.closed());
  EXPECT_EQ(inbox.try_recv(), std::nullopt);
}

TEST(Inbox, CoroutineHearsValuesSentBeforeAndAfterItWasBuilt) {
  Runtime runtime;
  Channel<int> early;
  Channel<int> late;
  early.tx.send(1);
  Inbox<int, int> inbox(std::move(early.rx), std::move(late.rx));
  early.tx.reset();
  std::thread sender([tx = std::move(late.tx)] { tx.send(2); });
  auto got = run_on(runtime, [](Inbox<int, int>& in) -> Awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> order;
    while (auto item = co_await in.recv()) order.push_back(item->index());
    co_return order;
  }(inbox));
  sender.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 1, 2, 2})) << "two values and two closes";
}

struct InboxStamp {
  int producer;
  int seq;
};

TEST(Inbox, StressManyProducersPerQueueLosesAndDuplicatesNothing) {
  constexpr int kQueues = 3;
  constexpr int kPerQueue = 2;
  constexpr int kEach = 3000;
  enum class Consumer { coroutine, plain_thread };
  for (auto consumer : {Consumer::coroutine, Consumer::plain_thread}) {
    SCOPED_TRACE(static_cast<int>(consumer));
    Runtime runtime({.workers = 3});
    Channel<InboxStamp> q0, q1, q2;
    std::array<Sender<InboxStamp>*, kQueues> senders{&q0.tx, &q1.tx, &q2.tx};
    std::vector<std::thread> producers;
    for (int p = 0; p < kQueues * kPerQueue; ++p) {
      producers.emplace_back([p, tx = *senders[p % kQueues]] {
        for (int i = 0; i < kEach; ++i) tx.send(InboxStamp{p, i});
      });
    }
    for (auto* s : senders) s->reset();
    Inbox<InboxStamp, InboxStamp, InboxStamp> inbox(std::move(q0.rx), std::move(q1.rx), std::move(q2.rx));

    using Got = std::vector<std::pair<std::size_t, InboxStamp>>;
    Got got;
    if (consumer == Consumer::coroutine) {
      got = run_on(runtime, [](Inbox<InboxStamp, InboxStamp, InboxStamp>& in) -> Awaitable<Got> {
        Got out;
        while (auto item = co_await in.recv()) {
          if (item->index() < kQueues) {
            std::visit(
                [&](auto& v) {
                  if constexpr (std::is_same_v<std::decay_t<decltype(v)>, InboxStamp>) out.emplace_back(item->index(), v);
                },
                *item);
          }
        }
        co_return out;
      }(inbox));
    } else {
      while (auto item = inbox.recv_for(kLimit)) {
        if (item->index() < kQueues) {
          std::visit(
              [&](auto& v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, InboxStamp>) got.emplace_back(item->index(), v);
              },
              *item);
        }
      }
      EXPECT_TRUE(inbox.closed());
    }
    for (auto& t : producers) t.join();

    ASSERT_EQ(got.size(), static_cast<std::size_t>(kQueues * kPerQueue * kEach));
    std::vector<int> next(kQueues * kPerQueue, 0);
    for (const auto& [queue, s] : got) {
      ASSERT_EQ(queue, static_cast<std::size_t>(s.producer % kQueues)) << "value came out of the wrong queue";
      ASSERT_EQ(s.seq, next[s.producer]) << "producer " << s.producer;
      ++next[s.producer];
    }
  }
}

}  // namespace
}  // namespace pontra::rt
