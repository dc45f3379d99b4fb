#pragma once

// The host session's media negotiation, as pure functions over the viewer's offer: the viewer's video
// capabilities, the video codec and payload type the answer uses, the codec records registered with the peer
// connection, Opus and the media id, and the router-port candidate the session adds for a forwarded UDP port.
//
// SDP is read line by line: lines split at "\n", a trailing "\r" dropped, each line trimmed. A payload-type token is
// a decimal 8-bit number with at most one leading "+"; a line whose token does not read is skipped. Nothing here
// throws.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/encoder.hpp"
#include "engine/capture/encoder_probe.hpp"
#include "engine/net_traversal/upnp_state.hpp"
#include "engine/rtc/sdp.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

using capture::CodecProfile;

// The offer data's "video" object: the codecs the viewer can decode, kept only in high-quality mode.
struct ViewerCaps {
  std::vector<CodecProfile> codecs;  // at most 4, in the viewer's order, duplicates kept
  bool hq = false;
  bool operator==(const ViewerCaps&) const = default;
};
ViewerCaps parse_viewer_caps(const json::Value* video);

struct VideoChoice {
  std::string fmtp;
  std::uint8_t pt = 0;
  CodecProfile codec = CodecProfile::H264ConstrainedBaseline;
  bool operator==(const VideoChoice&) const = default;
};
// What the session answers when the offer has no usable video codec: H.264 Constrained Baseline on 102.
VideoChoice default_video_choice();

// Payload type to format parameters, the last "a=fmtp:" line of a type winning.
using FmtpMap = std::map<std::uint8_t, std::string>;

// The trimmed value of the first ";"-separated parameter that is exactly `key` followed by "=".
std::optional<std::string> fmtp_param(std::string_view fmtp, std::string_view key);

// The first of `pts` whose parameters fit the profile the host encodes: H.265 "profile-id" absent or 1, any
// other codec "profile" absent or 0.
std::optional<VideoChoice> codec_profile_match(std::span<const std::uint8_t> pts, const FmtpMap& fmtp,
                                               CodecProfile codec);

// H.265 or AV1 when the viewer asks for it (its order deciding), the host's hardware encodes it and the offer
// carries a fitting payload type; else `h264_pick`.
std::optional<VideoChoice> codec_rtpmap(std::string_view sdp, std::span<const CodecProfile> viewer,
                                        std::span<const capture::HwEncoderInfo> hardware);

struct H264Profile {
  std::string fmtp;
  std::uint32_t rank = 0;  // 1 Baseline, 2 Constrained Baseline, 3 Main, 4 High, 5 Constrained High
  std::uint8_t pt = 0;
  CodecProfile family = CodecProfile::H264ConstrainedBaseline;
  bool operator==(const H264Profile&) const = default;
};
// Only packetization mode 1 with a Baseline, Main or High profile-level-id reads.
std::optional<H264Profile> h264_profile_info(const FmtpMap& fmtp, std::uint8_t pt);

// The H.264 payload type of the highest rank, the later one winning a tie.
std::optional<VideoChoice> h264_pick(std::string_view sdp);

// The video codec record for the media engine (payload type left 0 for the caller): clock 90000, the given
// parameters, and the feedback "nack", "nack pli", "ccm fir", "goog-remb".
rtc::RtpCodec codec_mime(CodecProfile codec, std::string_view fmtp);
// "video/H264", "video/H265" or "video/AV1".
std::string_view codec_mime_type(CodecProfile codec);
// Opus in stereo at 48000 Hz with in-band FEC on the viewer's payload type, no feedback.
rtc::RtpCodec opus_codec_params(std::uint8_t pt);

// The payload type of the first Opus/48000 rtpmap inside an audio section.
std::optional<std::uint8_t> sdp_has_opus(std::string_view sdp);
// The first "a=mid:" value.
std::optional<std::string> sdp_mid_check(std::string_view sdp);

// The codec lists as the choice's log line prints them: "[Hevc, Av1]" and
// "[HwCodec { profile: Hevc, max: (3840, 2160) }]".
std::string codec_list_text(std::span<const CodecProfile> codecs);
std::string hw_codec_list_text(std::span<const capture::HwEncoderInfo> hardware);
// "sesja {id}: {codec} (PT {pt})", with the high-quality suffix naming both lists when `caps.hq`.
std::string video_choice_line(std::string_view session_id, const VideoChoice& choice, const ViewerCaps& caps,
                              std::span<const capture::HwEncoderInfo> hardware);

// A server-reflexive candidate for the port opened on the router, and how the port was opened ("port reczny" or
// "UPnP") for the session's log line.
struct RouterCandidate {
  std::string line;
  std::string_view source;
};
// With a local candidate line (a hand-forwarded port): an srflx candidate on another port than the lease's gives
// its public address on the lease's port. Without one (UPnP): the lease's external address. An address in `used`
// gives none; a new one is appended to `used`.
std::optional<RouterCandidate> upnp_candidate(const net_traversal::PortLease* lease,
                                              std::optional<std::string_view> local_line,
                                              std::vector<net_traversal::SocketAddress>& used);

}  // namespace pontra::session
