#include "engine/rt/interval.hpp"

namespace pontra::rt {

Interval::Interval(TimePoint now, Duration period, MissedTicks missed)
    : due_(now), period_(period < Duration(1) ? Duration(1) : period), missed_(missed) {}

std::optional<TimePoint> Interval::take(TimePoint now) {
  if (now < due_) return std::nullopt;
  const TimePoint taken = due_;
  if (missed_ == MissedTicks::skip && now - taken > kLateness) {
    // The first whole period after now: strictly later, so the next tick is never due at once.
    const auto periods = (now - taken) / period_ + 1;
    due_ = taken + periods * period_;
  } else {
    due_ = taken + period_;
  }
  return taken;
}

}  // namespace pontra::rt
