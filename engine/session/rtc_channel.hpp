#pragma once

// The session's `PeerChannel` over a data channel of its peer connection. Every call on the data channel is made
// on the connection's strand; the adapter's own operations may be called from any task.

#include <memory>

#include "engine/protocol/peer_channel.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::rtc {
class DataChannel;
}

namespace pontra::session {

// Call on `strand`, the peer connection's, before the channel can deliver messages (right after it was created or
// announced): the adapter takes over the channel's message and close callbacks.
std::shared_ptr<PeerChannel> rtc_peer_channel(const rt::Executor& strand, std::shared_ptr<rtc::DataChannel> channel);

}  // namespace pontra::session
