#include "engine/rt/async_mutex.hpp"

#include "engine/rt/async.hpp"

namespace pontra::rt {

AsyncMutex::Guard AsyncMutex::try_lock() noexcept {
  bool expected = false;
  if (locked_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return Guard(this);
  return Guard();
}

Awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto n = notifier_;
  for (;;) {
    const auto seen = n->epoch();
    if (auto g = try_lock(); g.owns()) co_return g;
    co_await n->wait(seen);
  }
}

void AsyncMutex::unlock() noexcept {
  locked_.store(false, std::memory_order_release);
  notifier_->notify();
}

}  // namespace pontra::rt
