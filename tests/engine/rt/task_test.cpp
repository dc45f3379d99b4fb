#include "engine/rt/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/rt/channel.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "rt_test.hpp"

namespace pontra::rt {
namespace {

using test::kLimit;
using test::run_on;

// Catches its cancellation and then waits on `hold` with the cancellation switched off: a task that will not stop.
Awaitable<void> stubborn(Receiver<int>& hold, std::shared_ptr<int> token) {
  try {
    co_await hold.recv();
  } catch (const boost::system::system_error&) {
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await hold.recv();
  (void)token;
}

TEST(Task, OutcomeTellsSuccessFailureAndCancellation) {
  Runtime runtime;
  auto [tx, rx] = Channel<int>();
  struct Case {
    const char* name;
    Awaitable<void> (*body)(Receiver<int>&);
    bool cancel;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"returns", [](Receiver<int>&) -> Awaitable<void> { co_return; }, false, ""},
      {"throws",
       [](Receiver<int>&) -> Awaitable<void> {
         throw std::runtime_error("boom");
         co_return;
       },
       false, "boom"},
      {"cancelled", [](Receiver<int>& r) -> Awaitable<void> { co_await r.recv(); }, true, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = runtime.spawn(c.body(rx));
    if (c.cancel) task.cancel();
    auto blocking = task.wait_for(kLimit);
    ASSERT_TRUE(blocking.has_value());
    auto joined = run_on(runtime, task.join());
    for (const auto& outcome : {*blocking, joined}) {
      if (c.error.empty()) {
        EXPECT_TRUE(outcome);
      } else {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, c.error);
      }
    }
    EXPECT_TRUE(task.done());
  }
}

TEST(Task, JoinForGivesUpWithoutStoppingTheTask) {
  Runtime runtime;
  auto [tx, rx] = Channel<int>();
  auto task = runtime.spawn([](Receiver<int>& r) -> Awaitable<void> { co_await r.recv(); }(rx));
  EXPECT_EQ(task.wait_for(std::chrono::seconds(0)), std::nullopt);
  EXPECT_EQ(run_on(runtime, task.join_for(std::chrono::milliseconds(20))), std::nullopt);
  EXPECT_FALSE(task.done());
  tx.send(1);
  auto outcome = run_on(runtime, task.join_for(kLimit));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
}

TEST(TaskGroup, StopCancelsEveryTaskAndWaits) {
  Runtime runtime;
  auto [tx, rx] = Channel<int>();
  TaskGroup group(runtime.executor());
  std::vector<Task> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.push_back(group.spawn([](Receiver<int>& r) -> Awaitable<void> { co_await r.recv(); }(rx)));
  EXPECT_EQ(group.running(), 5u);
  EXPECT_TRUE(group.stop_for(kLimit));
  EXPECT_EQ(group.running(), 0u);
  for (auto& t : tasks) EXPECT_EQ(t.wait_for(std::chrono::seconds(0))->error().message, "cancelled");
}

TEST(TaskGroup, StopGivesUpOnATaskThatWillNotEnd) {
  Runtime runtime;
  auto [tx, rx] = Channel<int>();
  TaskGroup group(runtime.executor());
  auto task = group.spawn(stubborn(rx, nullptr));
  auto quick = group.spawn([](Receiver<int>& r) -> Awaitable<void> { co_await r.recv(); }(rx));
  // The coroutine form: after the limit the stubborn task is left running and no longer awaited.
  EXPECT_FALSE(run_on(runtime, group.stop(std::chrono::milliseconds(5))));
  ASSERT_TRUE(quick.wait_for(kLimit).has_value());
  // The group forgets a finished task just after its result is published.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (group.running() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(group.running(), 1u);
  EXPECT_FALSE(task.done());
  tx.send(1);
  EXPECT_TRUE(group.stop_for(kLimit));
  EXPECT_TRUE(task.done());
}

// A forced stop must free what a never-ending task holds and must not let a later send reach the dead runtime.
TEST(Runtime, ForcedStopFreesTasksThatWillNotEnd) {
  auto [tx, rx] = Channel<int>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  Task task;
  {
    Runtime runtime({.workers = 2});
    task = runtime.spawn(stubborn(rx, std::move(token)));
    EXPECT_FALSE(runtime.stop(std::chrono::seconds(0)));
    EXPECT_FALSE(watch.expired()) << "still suspended until the runtime goes";
  }
  EXPECT_TRUE(watch.expired());
  tx.send(1);  // the abandoned wait is gone, so this wakes nobody in the destroyed runtime
  auto outcome = task.wait_for(std::chrono::seconds(0));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error().message, "abandoned");
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndCarriesResults) {
  Runtime runtime;
  auto result = run_on(runtime, [](Runtime& r) -> Awaitable<std::string> {
    const auto worker = std::this_thread::get_id();
    auto other = co_await r.spawn_blocking([] { return std::this_thread::get_id(); });
    if (other == worker) co_return "ran on the worker";
    co_await r.spawn_blocking([] {});
    try {
      co_await r.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }(runtime));
  EXPECT_EQ(result, "disk gone");
}

// Every step of a task on a dedicated loop runs on that one thread, whoever wakes it; stop() cancels what waits there.
TEST(Runtime, DedicatedLoopKeepsEveryStepOnOneThread) {
  Runtime runtime({.workers = 4});
  auto [wake_tx, wake_rx] = Channel<int>();
  auto [seen_tx, seen_rx] = Channel<std::thread::id>();
  auto [hold_tx, hold_rx] = Channel<int>();
  const Executor loop = runtime.dedicated_loop("krv-test");
  runtime.spawn_on(loop, [](Receiver<int> wake, Sender<std::thread::id> seen) -> Awaitable<void> {
    for (;;) {
      seen.send(std::this_thread::get_id());
      auto v = co_await wake.recv();
      if (!v) co_return;
      if (*v % 2 == 0) co_await sleep_for(std::chrono::milliseconds(1));
    }
  }(std::move(wake_rx), seen_tx));
  // A task on the shared workers wakes it half of the time, this thread the other half.
  runtime.spawn([](Sender<int> wake) -> Awaitable<void> {
    for (int i = 0; i < 100; i += 2) {
      wake.send(i);
      co_await sleep_for(std::chrono::milliseconds(1));
    }
  }(wake_tx));
  for (int i = 1; i < 100; i += 2) wake_tx.send(i);
  wake_tx.reset();

  auto first = seen_rx.recv_for(kLimit);
  ASSERT_TRUE(first);
  EXPECT_NE(*first, std::this_thread::get_id());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(seen_rx.recv_for(kLimit), first) << i;

  runtime.spawn_on(runtime.dedicated_loop("krv-test"),
                   [](Receiver<int> hold) -> Awaitable<void> { co_await hold.recv(); }(std::move(hold_rx)));
  EXPECT_TRUE(runtime.stop(kLimit));
  hold_tx.send(1);
}

TEST(Runtime, PostToRunsJobsInOrderOnAStrand) {
  Runtime runtime({.workers = 4});
  auto strand = make_strand(runtime.executor());
  auto [tx, rx] = Channel<int>();
  for (int i = 0; i < 200; ++i) post_to(strand, [i, tx = tx] { tx.send(i); });
  tx.reset();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(rx.recv_for(kLimit), i);
}

}  // namespace
}  // namespace pontra::rt
