#pragma once

// The ICE transport marshalled to the asynchronous runtime: the agent's thread wakes the transport's owner by a
// post to the owner's strand, where the queued packets, state changes and events are drained.

#include <memory>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/rtc/ice_transport.hpp"

namespace pontra::rtc {

// Creates the transport and drains it on `strand`; the owner uses it, and the layers above it, only there.
// A wake-up that reaches the strand after the transport is gone does nothing.
Result<std::shared_ptr<IceTransport>> create_ice_transport_on(const rt::Executor& strand, IceConfig config);

}  // namespace pontra::rtc
