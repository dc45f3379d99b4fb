#pragma once

// ICE candidates of a host session both ways, and the peer connection's handlers that the session registers: the
// candidate log and type record, the queue that holds local candidates until the answer is out, the viewer's
// candidates as they arrive, the connection-state handler and the forwarder of the data channels the viewer opens.
//
// The handlers run on the peer connection's strand beside the session's start-up and loop; they reach the shared
// record only under its candidate and candidate-queue mutexes, each held for one short edit.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/protocol/peer_channel.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/session/shared.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

enum class CandidateSide { local, remote };

// Logs one candidate line and adds its type to that side's set; an unreadable line is logged at debug level only.
void log_candidate(SessionShared& s, CandidateSide side, std::string_view line);

// The "candidate" member of a signalling payload read as an RTCIceCandidateInit; none when the payload has no such
// member, it does not read, or its candidate line is empty.
std::optional<rtc::IceCandidateInit> signal_candidate(const json::Value& payload);

// While the queue is open the payload waits in it; once closed it goes to the viewer at once.
void candidate_queue_push(SessionShared& s, json::Value payload);
// Closes the queue and returns what it held, in order. Called once, right after the answer went out.
std::vector<json::Value> candidate_queue_close(SessionShared& s);

// One local candidate the ICE agent gathered: logged, then its payload and the router-port candidate it may give
// queued or sent, in that order. The end-of-gathering mark (an empty line) is ignored.
void local_candidate_handler(SessionShared& s, const rtc::IceCandidateInit& candidate);

// Logs the new state; "failed" ends the session with "failed", "closed" with "closed".
void connection_state_handler(SessionShared& s, rtc::PeerConnectionState state);

// A remote candidate while the loop runs: logged and handed to the peer connection; a refusal is only logged.
// Payloads without a usable candidate are dropped silently.
void remote_candidate_step(SessionShared& s, rtc::PeerConnection& pc, const json::Value& payload);

// The handler of channels the viewer opens: wraps each (on `strand`, before it can deliver anything) and hands it
// to the loop's queue; once the loop is gone the channel is dropped.
std::function<void(std::shared_ptr<rtc::DataChannel>)> channel_forwarder(
    rt::Executor strand, rt::Sender<std::shared_ptr<PeerChannel>> to_loop);

}  // namespace pontra::session
