#pragma once

// Session descriptions (RFC 8866) as a peer connection offers and answers them (RFC 8829): one bundled transport
// (RFC 8843) with RTCP multiplexed (RFC 5761), ICE credentials and trickled candidates (RFC 8839), the DTLS
// fingerprint and role (RFC 8122, RFC 8842), RTP sections with their codecs, feedback and header extensions, and
// the data-channel section (RFC 8841). The writer emits lines in one fixed order; the parser accepts any order and
// skips attributes it does not know, so a description a page edited still reads as long as its lines are sound.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rtc/certificate.hpp"
#include "engine/util/result.hpp"

namespace pontra::rtc {

enum class SdpType { offer, answer };

// "offer" or "answer". "pranswer" and "rollback" are refused with a text that names them; anything else is unknown.
Result<SdpType> parse_sdp_type(std::string_view type);
std::string_view sdp_type_name(SdpType type);

enum class SectionKind { audio, video, application };
std::string_view section_kind_name(SectionKind kind);  // "audio", "video", "application"

// The direction attribute as seen by the side that wrote the description.
enum class Direction { sendrecv, sendonly, recvonly, inactive };
std::string_view direction_name(Direction d);
// The direction an answerer writes for an offered `offered` when it wants to send (`can_send`) and to receive.
Direction answer_direction(Direction offered, bool can_send, bool can_receive);
bool direction_sends(Direction d);
bool direction_receives(Direction d);

// One "a=rtcp-fb:" entry: its type and the optional parameter ("nack" with "pli", "ccm" with "fir").
struct RtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedback&) const = default;
};

// One payload type of an RTP section: "a=rtpmap:", "a=fmtp:" and its "a=rtcp-fb:" lines.
struct RtpCodec {
  std::uint8_t payload_type = 0;
  std::string name;  // encoding name as written ("H264", "opus")
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;  // 0 when the rtpmap gives none
  std::string fmtp;
  std::vector<RtcpFeedback> feedback;
  bool operator==(const RtpCodec&) const = default;
};

// "a=extmap:" (RFC 8285); the direction suffix is not used by this program and is dropped on reading.
struct SdpExtmap {
  std::uint16_t id = 0;
  std::string uri;
  bool operator==(const SdpExtmap&) const = default;
};

struct MediaSection {
  SectionKind kind = SectionKind::video;
  std::uint16_t port = 9;
  std::string protocol;  // "UDP/TLS/RTP/SAVPF" or "UDP/DTLS/SCTP"
  std::string mid;
  Direction direction = Direction::sendrecv;
  bool rtcp_mux = true;
  bool rtcp_rsize = false;
  bool bundle_only = false;

  // Transport attributes. The writer puts them in every section; the parser fills them from the section or, when
  // the section has none, from the session level.
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_trickle = true;
  std::vector<Fingerprint> fingerprints;
  std::string setup;                    // "actpass", "active", "passive"
  std::vector<std::string> candidates;  // attribute values "candidate:..."
  bool end_of_candidates = false;

  // RTP sections.
  std::vector<RtpCodec> codecs;  // in the order of the m= line
  std::vector<SdpExtmap> extensions;
  std::string msid_stream;  // "a=msid:" stream and track ids of a sending section
  std::string msid_track;
  std::vector<std::uint32_t> ssrcs;
  std::string cname;

  // The data-channel section.
  std::uint16_t sctp_port = 0;  // 0: not given
  std::optional<std::size_t> max_message_size;

  bool operator==(const MediaSection&) const = default;
};

struct SessionDescription {
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
  std::vector<std::string> bundle;  // mids of "a=group:BUNDLE", first is the tag
  std::vector<MediaSection> media;
  bool operator==(const SessionDescription&) const = default;
};

// Inputs beyond this size are refused before they are read.
inline constexpr std::size_t kMaxSdpBytes = 256 * 1024;

std::string write_sdp(const SessionDescription& sdp);
// Strict about the lines it reads (their syntax, the order v, o, s, t before the first m=, numeric fields, known
// fingerprints, payload types listed on the m= line) and lenient about attributes it does not know.
Result<SessionDescription> parse_sdp(std::string_view text);

// The section a bundled transport runs on: the BUNDLE tag when there is a group, otherwise the first section.
const MediaSection* bundle_transport(const SessionDescription& sdp);

}  // namespace pontra::rtc
