#include "engine/rt/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/rt/runtime.hpp"
#include "rt_test.hpp"

namespace pontra::rt {
namespace {

using namespace std::chrono_literals;
using test::kLimit;

TEST(TickDeadlines, DeadlinesStayAbsoluteAndMissedTicksComeBackToBack) {
  const TimePoint t0 = TimePoint(1h);
  Interval s(t0, 1s, MissedTicks::burst);
  struct Step {
    Duration now;  // since t0
    std::optional<Duration> tick;
  };
  const Step steps[] = {
      {-1ms, std::nullopt},  // not yet due
      {0ms, 0s},             // first due at once
      {0ms, std::nullopt},
      {1400ms, 1s},  // a late poll does not shift the next deadline
      {2000ms, 2s},
      {5500ms, 3s},  // stalled: the missed ticks follow one per poll
      {5500ms, 4s},
      {5500ms, 5s},
      {5500ms, std::nullopt},
  };
  for (const auto& step : steps) {
    auto got = s.take(t0 + step.now);
    if (step.tick) {
      ASSERT_TRUE(got.has_value()) << (step.now / 1ms);
      EXPECT_EQ(*got - t0, *step.tick);
    } else {
      EXPECT_FALSE(got.has_value()) << (step.now / 1ms);
    }
  }
  EXPECT_EQ(s.due() - t0, 6s);
}

TEST(Ticker, DeliversMissedTicksBackToBackIntoItsChannel) {
  Runtime runtime;
  auto [tx, rx] = Channel<Tick>();
  // The first deadline lies three periods back, as after a stall; the next one is an hour away.
  const auto first = SteadyClock::now() - 3h;
  auto task = runtime.spawn(run_ticker(Interval(first, 1h, MissedTicks::burst), std::move(tx)));
  for (int i = 0; i < 4; ++i) {
    auto tick = rx.recv_for(kLimit);
    ASSERT_TRUE(tick.has_value());
    EXPECT_EQ(tick->deadline, first + i * 1h);
  }
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  task.cancel();
  EXPECT_TRUE(task.wait_for(kLimit).has_value());
  EXPECT_TRUE(rx.closed()) << "the ticker's sender goes with it";
}

}  // namespace
}  // namespace pontra::rt
