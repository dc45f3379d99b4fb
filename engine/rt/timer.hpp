#pragma once

// Ticks on absolute deadlines and plain sleeps.
//
// run_ticker() turns an Interval into a channel of ticks, so a tick is one more queue of an Inbox. With
// `MissedTicks::burst` the deadlines never drift with the time a handler takes, and while the loop stalls the ticks
// queue up and are then delivered back to back. Tests drive the Interval with explicit instants.

#include <optional>

#include "engine/rt/channel.hpp"
#include "engine/rt/interval.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::rt {

struct Tick {
  TimePoint deadline;
  bool operator==(const Tick&) const = default;
};

// Sends a Tick into `out` at every deadline of `schedule` until the receiver is gone or the task is cancelled.
Awaitable<void> run_ticker(Interval schedule, Sender<Tick> out);

Awaitable<void> sleep_until(TimePoint deadline);
Awaitable<void> sleep_for(Duration d);

}  // namespace pontra::rt
