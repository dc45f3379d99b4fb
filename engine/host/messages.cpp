#include "engine/host/handlers.hpp"

namespace pontra::host {

// The messages of sessions are handled by their own parts of the host service; until they are built every
// message is taken and dropped, which closes a reply it carries.
void host_on_session_msg(HostState&, session::SessionToHost&&, const Now&) {}

}  // namespace pontra::host
