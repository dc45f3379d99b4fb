#pragma once

// A periodic deadline a loop polls: no queue of ticks, so a timer the loop does not look at piles nothing up.
//
// The first tick is due at the interval's creation. A tick taken more than 5 ms after it was due is missed; what
// follows a missed tick depends on the behaviour:
// - `skip`: the next tick is due at the first whole period after now, counted from the missed due time;
// - `burst`: the next tick is due one period after the missed one, so the missed ticks follow one another at once
//   until the schedule has caught up.
// A tick taken in time is always followed one period after its due time.

#include <optional>

#include "engine/rt/runtime_fwd.hpp"

namespace pontra::rt {

enum class MissedTicks { skip, burst };

class Interval {
 public:
  // A tick taken later than this after its due time is missed.
  static constexpr Duration kLateness = std::chrono::milliseconds(5);

  // `period` below one clock unit is taken as one unit.
  Interval(TimePoint now, Duration period, MissedTicks missed);

  TimePoint due() const { return due_; }
  Duration period() const { return period_; }
  bool ready(TimePoint now) const { return now >= due_; }
  // The due time of the tick when `now` has reached it, and the schedule moves on; none before it.
  std::optional<TimePoint> take(TimePoint now);
  // The next tick one period from now.
  void reset(TimePoint now) { due_ = now + period_; }
  // The next tick due now.
  void reset_immediately(TimePoint now) { due_ = now; }

 private:
  TimePoint due_;
  Duration period_;
  MissedTicks missed_;
};

}  // namespace pontra::rt
