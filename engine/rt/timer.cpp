#include "engine/rt/timer.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "engine/rt/async.hpp"

namespace pontra::rt {

TickSchedule::TickSchedule(TimePoint first, Duration period) : next_(first), period_(std::max(period, Duration(1))) {}

std::optional<TimePoint> TickSchedule::take(TimePoint now) {
  if (now < next_) return std::nullopt;
  const auto due = next_;
  next_ += period_;
  return due;
}

Awaitable<void> run_ticker(TickSchedule schedule, Sender<Tick> out) {
  while (!out.is_closed()) {
    while (auto due = schedule.take(SteadyClock::now())) {
      if (out.send(Tick{*due})) co_return;
    }
    co_await sleep_until(schedule.next());
  }
}

Awaitable<void> sleep_until(TimePoint deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Awaitable<void> sleep_for(Duration d) { return sleep_until(SteadyClock::now() + d); }

}  // namespace pontra::rt
