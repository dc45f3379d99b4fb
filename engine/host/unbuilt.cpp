// Parts of the host service the admission path calls that are not built yet; each does the least its callers
// can live with.
#include "engine/host/handlers.hpp"

namespace pontra::host {

// Guest-session guards: full control follows the sessions once they are built.
void host_full_control_state(HostState&) {}

}  // namespace pontra::host
