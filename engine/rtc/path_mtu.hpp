#pragma once

// What this host knows for sure of the size of datagrams a candidate pair's path carries.

#include <cstddef>

#include "engine/rtc/ice_candidate.hpp"

namespace pontra::rtc {

// The largest UDP payload the pair's path carries without fragments, where no router can stand between with a
// smaller MTU: the remote end is this host itself or is on a network one of its interfaces is attached to. 0 for
// every other path (routed, relayed or TCP pairs, an address that does not parse), whose size is not known.
std::size_t direct_path_payload(const SelectedPair& pair);

}  // namespace pontra::rtc
