#include "engine/host/handlers.hpp"

namespace pontra::host {

// Registration, incoming requests and the server's notices are handled by their own parts of the host service;
// until they are built every signalling event is taken and dropped.
void host_on_signal(HostState&, signal::SignalEvent&&, const Now&) {}

}  // namespace pontra::host
