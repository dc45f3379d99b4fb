#include "engine/host/handlers.hpp"

namespace pontra::host {

// The remembered computers are kept in memory only until their store file is built; nothing is written yet.
void host_trusted_save(HostState&) {}

}  // namespace pontra::host
