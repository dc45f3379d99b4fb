// Parts of the host service the admission path calls that are not built yet; each does the least its callers
// can live with.
#include "engine/host/handlers.hpp"

namespace pontra::host {

// Guest-session guards: full control follows the sessions once they are built.
void host_full_control_state(HostState&) {}
// Unattended password: no device key is known to have proved the password, and no exchange starts.
bool pake_key_known(const HostState&, std::string_view, std::string_view) { return false; }
bool host_pake_start(HostState&, const session::to_host::Hello&, const Now&) { return false; }

}  // namespace pontra::host
