#pragma once

// A mutex for coroutines: lock() suspends the caller instead of blocking its thread, so a holder may await while it
// holds the lock. Waiters are admitted in no particular order. The guard unlocks on every path out of its scope.

#include <atomic>
#include <memory>
#include <utility>

#include "engine/rt/notifier.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) noexcept : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns() const noexcept { return m_ != nullptr; }
    void release() noexcept {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() : notifier_(detail::Notifier::make()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the lock is free and takes it. A cancelled wait takes nothing.
  Awaitable<Guard> lock();
  // The lock when it is free now; otherwise a guard that owns nothing.
  Guard try_lock() noexcept;
  bool locked() const noexcept { return locked_.load(std::memory_order_acquire); }

 private:
  void unlock() noexcept;

  std::atomic<bool> locked_{false};
  std::shared_ptr<detail::Notifier> notifier_;
};

}  // namespace pontra::rt
