#include "engine/host/handlers.hpp"

namespace pontra::host {

void host_tick(HostState& s, const Now&) { ++s.tick_count; }

}  // namespace pontra::host
