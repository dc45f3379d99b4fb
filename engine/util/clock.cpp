#include "engine/util/clock.hpp"

namespace pontra::util {
namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  wall_time_point wall() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

// Never destroyed: detached threads may still read the time while the process exits.
Clock& system_clock() {
  static SystemClock* clock = new SystemClock;
  return *clock;
}

}  // namespace pontra::util
