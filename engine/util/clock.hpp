#pragma once

// Time as an input: actors take `now` from a Clock, so tests drive time by hand and never sleep.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace pontra::util {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using wall_time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time for deadlines and intervals.
  virtual time_point now() const = 0;
  // Wall-clock time for time stamps, expiries and file records.
  virtual wall_time_point wall() const = 0;
};

// The process's real clocks.
Clock& system_clock();

// A clock that moves only when told to; both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(wall_time_point wall_start = wall_time_point(std::chrono::seconds(1'700'000'000)),
                       time_point start = time_point(std::chrono::hours(1)))
      : now_(start), wall_(wall_start) {}

  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  wall_time_point wall() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  void advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<wall_time_point::duration>(d);
  }
  void set_wall(wall_time_point t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  time_point now_;
  wall_time_point wall_;
};

// `t` moved on by `secs` seconds, or the latest time point when that lies beyond it: a deadline built from a number
// that came from outside never wraps into the past.
inline Clock::time_point saturating_after(Clock::time_point t, std::uint64_t secs) {
  using Secs = std::chrono::duration<std::int64_t>;
  const auto room = std::chrono::floor<Secs>(Clock::time_point::max() - t).count();
  if (room < 0 || secs > static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return t + Secs(static_cast<std::int64_t>(secs));
}

// Whole seconds since the Unix epoch of a wall time (negative before it).
inline long long unix_seconds(Clock::wall_time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace pontra::util
