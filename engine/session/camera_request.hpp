#pragma once

// The viewer's camera request put to the person at the computer: "awaiting_host" once the question is out, then
// the start handed back to the session loop on agreement, "denied" or "failed" to the viewer on refusal, and
// nothing to the viewer when the viewer withdrew the request meanwhile. The host service hears each outcome.

#include <cstdint>
#include <memory>

#include "engine/channels/channels.hpp"
#include "engine/protocol/peer_channel.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/session/approval.hpp"

namespace pontra::session {

struct SessionShared;

// Asks question `number`, which the loop stored as the session's camera question; the request is still current
// when the answer comes only while that slot holds it.
rt::Awaitable<void> camera_request_task(std::shared_ptr<SessionShared> s, std::shared_ptr<PeerChannel> control,
                                        rt::WeakSender<SessionCmd> inbox, std::uint32_t number,
                                        rt::Duration limit = kApprovalLimit);

}  // namespace pontra::session
