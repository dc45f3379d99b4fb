#pragma once

// The pure decisions of the host tick, kept apart so that their boundaries can be checked on their own.

#include <chrono>
#include <cstdint>

namespace pontra::host {

struct IdleDecision {
  enum class Kind { nothing, warn, clear, disconnect };
  Kind kind = Kind::nothing;
  std::uint64_t left_secs = 0;  // for `warn`
  bool operator==(const IdleDecision&) const = default;
};

// What the idle limit asks for a session idle for `idle`, with the limit `limit` (zero: off) and the warning
// already shown or not. The warning comes within the last 60 s, or the last half of a limit under two minutes.
IdleDecision idle_decision(std::chrono::nanoseconds idle, std::chrono::nanoseconds limit, bool warned);

// Whole seconds of `d`, to the nearest (halves away from zero) or rounded up; saturated to the unsigned range.
std::uint64_t secs_nearest(std::chrono::nanoseconds d);
std::uint64_t secs_up(std::chrono::nanoseconds d);

}  // namespace pontra::host
