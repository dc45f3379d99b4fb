#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "engine/rt/oneshot.hpp"
#include "engine/rt/watch.hpp"
#include "rt_test.hpp"

namespace pontra::rt {
namespace {

using test::kLimit;
using test::run_on;

enum class Wait { try_recv, wait_for, coroutine };

std::optional<std::string> receive(Runtime& runtime, OneshotReceiver<std::string>& rx, Wait how) {
  switch (how) {
    case Wait::try_recv:
      return rx.try_recv();
    case Wait::wait_for:
      return rx.wait_for(kLimit);
    case Wait::coroutine:
      return run_on(runtime, [](OneshotReceiver<std::string>& r) -> Awaitable<std::optional<std::string>> {
        co_return co_await r.recv();
      }(rx));
  }
  return std::nullopt;
}

TEST(Oneshot, SenderDroppedUnsentClosesForEveryKindOfWait) {
  Runtime runtime;
  for (auto how : {Wait::try_recv, Wait::wait_for, Wait::coroutine}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [tx, rx] = Oneshot<std::string>();
    EXPECT_FALSE(rx.closed());
    std::thread([tx = std::move(tx)] {}).join();
    EXPECT_EQ(receive(runtime, rx, how), std::nullopt);
    EXPECT_TRUE(rx.closed());
  }
}

TEST(Oneshot, ValueCrossesThreadsOnceForEveryKindOfWait) {
  Runtime runtime;
  for (auto how : {Wait::wait_for, Wait::coroutine}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [tx, rx] = Oneshot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable {
      EXPECT_FALSE(tx.send("reply"));
      EXPECT_EQ(tx.send("again"), "again") << "a second send hands its value back";
    });
    EXPECT_EQ(receive(runtime, rx, how), "reply");
    sender.join();
    EXPECT_TRUE(rx.closed()) << "the value was taken and no other can come";
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
}

TEST(Oneshot, SendAfterReceiverGoneHandsValueBack) {
  auto [tx, rx] = Oneshot<std::unique_ptr<int>>();
  rx = OneshotReceiver<std::unique_ptr<int>>();
  EXPECT_TRUE(tx.is_closed());
  auto back = tx.send(std::make_unique<int>(5));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(**back, 5);
}

TEST(Oneshot, CancelledReceiveLeavesValueForLaterReceive) {
  Runtime runtime;
  auto [tx, rx] = Oneshot<int>();
  auto task = runtime.spawn([](OneshotReceiver<int>& r) -> Awaitable<void> { co_await r.recv(); }(rx));
  task.cancel();
  auto outcome = task.wait_for(kLimit);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message, "cancelled");
  tx.send(9);
  EXPECT_EQ(rx.try_recv(), 9);
}

TEST(Watch, ReadersSeeOnlyTheLatestValueAndTheSendersEnd) {
  auto [tx, rx] = Watch<int>(0);
  auto second = tx.subscribe();
  EXPECT_FALSE(rx.has_changed()) << "the initial value counts as seen";
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  for (auto* r : {&rx, &second}) {
    EXPECT_TRUE(r->has_changed());
    EXPECT_TRUE(r->wait_changed_for(std::chrono::seconds(0)));
    EXPECT_EQ(r->get(), 2) << "updates between two looks merge into the newest";
    EXPECT_FALSE(r->wait_changed_for(std::chrono::seconds(0)));
  }
  tx.send(3);
  auto copy = rx;  // a copy keeps its own note of what it has seen
  EXPECT_TRUE(copy.wait_changed_for(kLimit));
  EXPECT_TRUE(rx.has_changed());
  rx.mark_seen();

  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.wait_changed_for(kLimit)) << "a gone sender ends the wait";
}

TEST(Watch, SendReportsWhetherAnyoneListens) {
  auto [tx, rx] = Watch<bool>(false);
  {
    auto reader = std::move(rx);
    EXPECT_TRUE(tx.has_receivers());
    EXPECT_TRUE(tx.send(true));
  }
  EXPECT_FALSE(tx.has_receivers());
  EXPECT_FALSE(tx.send(false));
  auto late = tx.subscribe();
  EXPECT_FALSE(late.get()) << "the value is kept even when nobody listened";
  EXPECT_FALSE(late.has_changed()) << "a new reader has seen the current value";
}

TEST(Watch, CoroutineWokenByPlainThread) {
  Runtime runtime;
  auto [tx, rx] = Watch<int>(0);
  std::thread writer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 50; ++i) tx.send(i);
  });
  // The reader may skip values but ends on the last one, then hears the writer leave.
  auto last = run_on(runtime, [](WatchReceiver<int>& r) -> Awaitable<int> {
    int seen = 0;
    while (co_await r.changed()) {
      const int v = r.get();
      if (v <= seen) throw std::runtime_error("went backwards");
      seen = v;
    }
    co_return seen;
  }(rx));
  writer.join();
  EXPECT_EQ(last, 50);
}

}  // namespace
}  // namespace pontra::rt
