// Parts of the host service the admission path calls that are not built yet; each does the least its callers
// can live with.
#include "engine/host/handlers.hpp"

namespace pontra::host {

// Guest-session guards: full control follows the sessions once they are built.
void host_full_control_state(HostState&) {}
// Host lists: the invitations are kept in memory until their file is written.
void host_invites_save(HostState&) {}

}  // namespace pontra::host
