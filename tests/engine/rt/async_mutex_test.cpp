#include "engine/rt/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "engine/rt/task.hpp"
#include "engine/rt/timer.hpp"
#include "rt_test.hpp"

namespace pontra::rt {
namespace {

using namespace std::chrono_literals;

// Holders suspend while they hold the lock; no two are ever inside at once, and every one gets its turn.
TEST(AsyncMutex, AdmitsOneHolderAcrossAwaits) {
  Runtime runtime;
  AsyncMutex mu;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  int counter = 0;
  std::vector<Task> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.push_back(runtime.spawn([](AsyncMutex& m, std::atomic<int>& in, std::atomic<bool>& bad,
                                     int& n) -> Awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto guard = co_await m.lock();
        if (in.fetch_add(1) != 0) bad = true;
        const int seen = n;
        co_await sleep_for(0ms);
        n = seen + 1;
        in.fetch_sub(1);
      }
    }(mu, inside, overlap, counter)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(test::kLimit).has_value());
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, 300);
  EXPECT_FALSE(mu.locked());
}

TEST(AsyncMutex, TryLockAndRelease) {
  AsyncMutex mu;
  auto a = mu.try_lock();
  ASSERT_TRUE(a.owns());
  EXPECT_FALSE(mu.try_lock().owns());
  auto moved = std::move(a);
  EXPECT_FALSE(a.owns());
  EXPECT_TRUE(mu.locked());
  moved.release();
  EXPECT_FALSE(mu.locked());
  EXPECT_TRUE(mu.try_lock().owns());  // a temporary guard frees it again at once
  EXPECT_FALSE(mu.locked());
}

}  // namespace
}  // namespace pontra::rt
