#include "engine/rt/interval.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pontra::rt {
namespace {

using namespace std::chrono_literals;

struct IntervalCase {
  const char* name;
  MissedTicks missed;
  std::vector<Duration> takes;     // instants (from creation) at which the interval is asked
  std::vector<Duration> expected;  // the due times of the ticks it gave, in order
  Duration next_due;
};

TEST(Interval, TicksFollowTheirBehaviourAfterAMissedTick) {
  const TimePoint t0{std::chrono::hours(1)};
  const std::vector<IntervalCase> cases = {
      {"first tick due at once", MissedTicks::skip, {0ms}, {0ms}, 100ms},
      {"not due yet", MissedTicks::skip, {0ms, 99ms}, {0ms}, 100ms},
      {"5 ms late is in time", MissedTicks::skip, {0ms, 105ms}, {0ms, 100ms}, 200ms},
      {"skip: 350 ms late gives one tick, then the grid", MissedTicks::skip, {0ms, 450ms, 450ms, 500ms},
       {0ms, 100ms, 500ms}, 600ms},
      {"skip: late by whole periods lands after now", MissedTicks::skip, {0ms, 300ms, 300ms}, {0ms, 100ms}, 400ms},
      {"burst: every missed tick back to back", MissedTicks::burst, {0ms, 350ms, 350ms, 350ms, 350ms, 350ms},
       {0ms, 100ms, 200ms, 300ms}, 400ms},
  };
  for (const auto& c : cases) {
    Interval iv(t0, 100ms, c.missed);
    std::vector<Duration> got;
    for (auto at : c.takes) {
      if (auto due = iv.take(t0 + at)) got.push_back(*due - t0);
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(iv.due() - t0, c.next_due) << c.name;
  }
}

TEST(Interval, ResetMovesTheNextTickFromNow) {
  const TimePoint t0{std::chrono::hours(1)};
  Interval iv(t0, 1s, MissedTicks::burst);
  iv.reset(t0 + 250ms);
  EXPECT_FALSE(iv.take(t0 + 1s));
  EXPECT_EQ(iv.take(t0 + 1250ms), t0 + 1250ms);
  iv.reset_immediately(t0 + 1300ms);
  EXPECT_EQ(iv.take(t0 + 1300ms), t0 + 1300ms);
  EXPECT_EQ(iv.due(), t0 + 2300ms);
}

}  // namespace
}  // namespace pontra::rt
