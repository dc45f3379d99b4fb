#include "shell/ui/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"

namespace pontra::ui {
namespace {

// Turns the default main context until `done` holds, for at most a few seconds.
void pump_until(const std::atomic<bool>& done) {
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
}

TEST(MainThread, PostedWorkRunsOnTheLoopNotInline) {
  mark_main_thread();
  std::atomic<bool> ran{false};
  post_to_main([&] { ran = true; });
  EXPECT_FALSE(ran);  // posting from the main thread still waits for the loop
  pump_until(ran);
  EXPECT_TRUE(ran);
}

TEST(MainThread, RunAndWaitRefusesTheMainThreadAndServesOthers) {
  mark_main_thread();
  auto refused = run_on_main_and_wait([] { return 1; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "run_on_main_and_wait called on the main thread");

  std::atomic<bool> done{false};
  Result<int> answer = fail("not run");
  std::thread::id ran_on;
  std::thread worker([&] {
    answer = run_on_main_and_wait([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    done = true;
  });
  pump_until(done);
  worker.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainThread, RunAndWaitGivesUpWhenTheLoopDoesNotTurn) {
  mark_main_thread();
  Result<std::monostate> answer = std::monostate{};
  std::thread([&] { answer = run_on_main_and_wait([] {}, std::chrono::milliseconds(20)); }).join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "the main thread did not answer in time");
  std::atomic<bool> ran{false};
  post_to_main([&] { ran = true; });
  pump_until(ran);  // the late call still runs, harmlessly
}

TEST(MainThread, TaskAwaitsTheMainThreadWithoutHoldingItsWorker) {
  mark_main_thread();
  rt::Runtime runtime({.workers = 1});
  std::atomic<bool> hopped{false}, other_ran{false};
  std::thread::id ran_on;
  Result<int> answer = fail("not run");
  // Coroutine lambdas: their captures live in the lambda objects, which outlive the tasks here.
  auto hop = [&]() -> rt::Awaitable<void> {
    answer = co_await run_on_main([&] {
      ran_on = std::this_thread::get_id();
      return 7;
    });
    hopped = true;
  };
  auto other = [&]() -> rt::Awaitable<void> {
    other_ran = true;
    co_return;
  };
  runtime.spawn(hop());
  // The one worker is free while the first task waits for the main loop, which has not turned yet.
  runtime.spawn(other());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!other_ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(other_ran);
  EXPECT_FALSE(hopped);
  pump_until(hopped);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 7);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  runtime.stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace pontra::ui
