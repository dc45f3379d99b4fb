#pragma once

// The answer to the page's "stats": statistics objects shaped like the W3C WebRTC dictionaries a browser's peer
// connection gives. The codec and the inbound video objects come first, from the connection's `FrameSlot`
// counters (each read once without a lock, so the set is not a consistent snapshot); then one object per
// transport, candidate-pair and candidate entry of the stack's report, in the report's order.

#include <memory>
#include <string>
#include <string_view>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/rtc/ice_candidate.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::rtc {
class PeerConnection;
struct StatsReport;
}  // namespace pontra::rtc

namespace pontra::media {

class FrameSlot;

// The array for the counters of `slot` and the stack's `report`.
json::Value bridge_stats_json(const FrameSlot& slot, const rtc::StatsReport& report);

// A candidate pair's state as reported: the stack's state name in lower case ("InProgress" gives "inprogress").
std::string stats_pair_state(std::string_view state);
// "host", "srflx", "prflx" or "relay"; "Unspecified" for a type the stack does not name.
std::string_view stats_candidate_type(rtc::CandidateType type);

// Reads the counters, then the peer connection's report at this instant. Runs on the connection's strand.
rt::Awaitable<json::Value> rtc_bridge_stats(std::shared_ptr<rtc::PeerConnection> pc, std::shared_ptr<FrameSlot> slot);

}  // namespace pontra::media
