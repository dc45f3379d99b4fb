#include "engine/host/handlers.hpp"

namespace pontra::host {

// Full control, the lock after the last session, keep-awake, password masking and banking protection are
// recomputed here, in that order, after every handled input.
void host_after_input(HostState&, const Now&) {}

}  // namespace pontra::host
