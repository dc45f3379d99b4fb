#include "engine/rt/timer.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "engine/rt/async.hpp"

namespace pontra::rt {

Awaitable<void> run_ticker(Interval schedule, Sender<Tick> out) {
  while (!out.is_closed()) {
    while (auto due = schedule.take(SteadyClock::now())) {
      if (out.send(Tick{*due})) co_return;
    }
    co_await sleep_until(schedule.due());
  }
}

Awaitable<void> sleep_until(TimePoint deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Awaitable<void> sleep_for(Duration d) { return sleep_until(SteadyClock::now() + d); }

}  // namespace pontra::rt
