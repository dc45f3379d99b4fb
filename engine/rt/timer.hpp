#pragma once

// Ticks on absolute deadlines and plain sleeps.
//
// A TickSchedule yields first, first + period, first + 2 * period, ...: deadlines never drift with the time a
// handler takes, and a loop that fell behind takes every missed tick back to back. run_ticker() turns a schedule
// into a channel of ticks, so a tick is one more queue of an Inbox; while the loop stalls the ticks queue up and
// are then delivered back to back. Tests drive TickSchedule with explicit instants.

#include <optional>

#include "engine/rt/channel.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::rt {

struct Tick {
  TimePoint deadline;
  bool operator==(const Tick&) const = default;
};

class TickSchedule {
 public:
  // `period` below one clock unit is taken as one unit.
  TickSchedule(TimePoint first, Duration period);

  TimePoint next() const { return next_; }
  Duration period() const { return period_; }
  // The next deadline when `now` has reached it (and the schedule moves one period on); nullopt before it.
  std::optional<TimePoint> take(TimePoint now);

 private:
  TimePoint next_;
  Duration period_;
};

// Sends a Tick into `out` at every deadline of `schedule` until the receiver is gone or the task is cancelled.
Awaitable<void> run_ticker(TickSchedule schedule, Sender<Tick> out);

Awaitable<void> sleep_until(TimePoint deadline);
Awaitable<void> sleep_for(Duration d);

}  // namespace pontra::rt
