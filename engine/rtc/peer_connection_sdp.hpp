#pragma once

// The negotiation rules of the peer connection, free of transports: which codecs and header extensions an answer
// keeps, and how candidate lines read for statistics. Private to engine/rtc.

#include <optional>
#include <string_view>
#include <vector>

#include "engine/rtc/ice_candidate.hpp"
#include "engine/rtc/sdp.hpp"

namespace pontra::rtc {

// Whether two codec entries describe the same format: encoding name (any case), clock rate and channel count,
// and for H.264 the packetization mode and the profile (profile_idc and constraint flags) of profile-level-id.
bool codecs_compatible(const RtpCodec& offered, const RtpCodec& ours);

// The offered codecs we can take, in the offer's order, each with the offer's payload type, our fmtp and the
// feedback both sides list.
std::vector<RtpCodec> answer_codecs(const std::vector<RtpCodec>& offered, const std::vector<RtpCodec>& ours);
// The offered extensions whose URI we know, with the offer's ids.
std::vector<SdpExtmap> answer_extensions(const std::vector<SdpExtmap>& offered, const std::vector<SdpExtmap>& ours);

// Reads the facts of an SDP candidate line ("candidate:f 1 udp prio addr port typ host ..."); nullopt when the
// line is not one.
std::optional<CandidateInfo> read_candidate_line(std::string_view line);

}  // namespace pontra::rtc
