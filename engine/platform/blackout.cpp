// Blackout holds: while one exists, captured frames are black and remote input is refused. The count belongs to
// the process, not to a platform object. "Privacy guards on the host" turns it into its one screen-guard counter.

#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {
namespace {

std::atomic<std::uint64_t> g_blackout_holds{0};

}  // namespace

void LinuxPlatform::blackout_hold(bool on) {
  if (on) {
    g_blackout_holds.fetch_add(1);
    return;
  }
  std::uint64_t holds = g_blackout_holds.load();
  while (holds != 0 && !g_blackout_holds.compare_exchange_weak(holds, holds - 1)) {
  }
}

bool LinuxPlatform::blackout_active() { return g_blackout_holds.load() != 0; }

}  // namespace pontra::platform
