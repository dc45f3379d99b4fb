#pragma once

// The one waiting mechanism under Channel, Oneshot, Watch, Inbox and Task. A notifier counts changes (its epoch);
// a waiter reads the epoch, checks its condition and, when it does not hold yet, waits until the epoch moves on.
// Because the check happens between reading the epoch and waiting, a change in that gap is never missed, and the
// data itself stays with its owner until the woken waiter takes it, so a cancelled wait loses nothing.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/rt/runtime_fwd.hpp"

namespace pontra::rt::detail {

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  struct Waiters;

  static std::shared_ptr<Notifier> make();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }

  // Moves the epoch on and wakes every waiter: coroutines are resumed by posting to their own executors, never
  // from inside this call; plain threads are woken through a condition variable. Callable from any thread.
  void notify();

  // Completes once the epoch differs from `seen`. Honours per-operation cancellation (the coroutine then sees
  // operation_aborted). Holds outstanding work on the coroutine's execution context while it waits.
  Awaitable<void> wait(std::uint64_t seen);

  // As wait(), but gives up at `deadline`: true when the epoch moved on, false on timeout.
  Awaitable<bool> wait(std::uint64_t seen, TimePoint deadline);

  // Blocks the calling (plain) thread until the epoch differs from `seen` or `deadline` passes; false on timeout.
  bool wait_until(std::uint64_t seen, TimePoint deadline);

  // Used by the per-context registry: drops the pending wait `id` without resuming it (its context is shutting
  // down) and returns whether it was still pending.
  bool abandon(std::uint64_t id);
  // Called by a wait's cancellation slot: resumes the wait `id` with operation_aborted when it is still pending.
  void cancel_wait(std::uint64_t id);

 private:
  Notifier();

  std::atomic<std::uint64_t> epoch_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_threads_ = 0;
  std::unique_ptr<Waiters> waiters_;

  friend struct WaitStart;
};

}  // namespace pontra::rt::detail
