#include "engine/rtc/peer_connection_sdp.hpp"

#include <algorithm>
#include <string>

#include "engine/rtc/peer_connection.hpp"
#include "engine/rtc/rtp_packet.hpp"
#include "engine/util/number.hpp"
#include "engine/util/text.hpp"

namespace pontra::rtc {
namespace {

using util::equals_ascii_ci;

// The value of `key` in an fmtp string "k1=v1;k2=v2"; nullopt when absent.
std::optional<std::string_view> fmtp_value(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    auto end = fmtp.find(';');
    std::string_view item = fmtp.substr(0, end);
    fmtp = end == std::string_view::npos ? std::string_view{} : fmtp.substr(end + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && equals_ascii_ci(item.substr(0, eq), key)) return item.substr(eq + 1);
  }
  return std::nullopt;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto sp = s.find(' ');
    if (sp != 0) out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return out;
}

}  // namespace

std::vector<RtpCodec> viewer_video_codecs() {
  const std::vector<RtcpFeedback> feedback = {
      {"goog-remb", ""}, {"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  const std::pair<std::uint8_t, const char*> rows[] = {
      {102, "640c1f"}, {104, "64001f"}, {106, "4d001f"}, {108, "42e01f"}, {110, "42001f"}};
  std::vector<RtpCodec> out;
  for (auto [pt, plid] : rows) {
    RtpCodec c;
    c.payload_type = pt;
    c.name = "H264";
    c.clock_rate = 90000;
    c.fmtp = std::string("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=") + plid;
    c.feedback = feedback;
    out.push_back(std::move(c));
  }
  return out;
}

RtpCodec opus_codec(std::uint8_t payload_type) {
  RtpCodec c;
  c.payload_type = payload_type;
  c.name = "opus";
  c.clock_rate = 48000;
  c.channels = 2;
  c.fmtp = "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1";
  return c;
}

std::vector<SdpExtmap> default_rtp_extensions() {
  return {{1, std::string(kExtSdesMid)},
          {2, std::string(kExtRtpStreamId)},
          {3, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"},
          {4, std::string(kExtTransportCc)}};
}

bool codecs_compatible(const RtpCodec& offered, const RtpCodec& ours) {
  if (!equals_ascii_ci(offered.name, ours.name) || offered.clock_rate != ours.clock_rate) return false;
  // An rtpmap without channels means one (RFC 8866 section 6.6).
  if (std::max<std::uint16_t>(offered.channels, 1) != std::max<std::uint16_t>(ours.channels, 1)) return false;
  if (equals_ascii_ci(ours.name, "H264")) {
    // RFC 6184 section 8.1: packetization-mode absent is 0; the level may differ, profile and constraints not.
    auto mode_a = fmtp_value(offered.fmtp, "packetization-mode").value_or("0");
    auto mode_b = fmtp_value(ours.fmtp, "packetization-mode").value_or("0");
    if (mode_a != mode_b) return false;
    auto plid_a = fmtp_value(offered.fmtp, "profile-level-id").value_or("42000a");
    auto plid_b = fmtp_value(ours.fmtp, "profile-level-id").value_or("42000a");
    if (plid_a.size() != 6 || plid_b.size() != 6) return false;
    return equals_ascii_ci(plid_a.substr(0, 4), plid_b.substr(0, 4));
  }
  return true;
}

std::vector<RtpCodec> answer_codecs(const std::vector<RtpCodec>& offered, const std::vector<RtpCodec>& ours) {
  std::vector<RtpCodec> out;
  for (const auto& o : offered) {
    // Our entry with the offered payload type wins, so a table built from the offer keeps its own choice.
    auto it = std::find_if(ours.begin(), ours.end(), [&](const RtpCodec& c) {
      return c.payload_type == o.payload_type && codecs_compatible(o, c);
    });
    if (it == ours.end())
      it = std::find_if(ours.begin(), ours.end(), [&](const RtpCodec& c) { return codecs_compatible(o, c); });
    if (it == ours.end()) continue;
    RtpCodec c = o;
    c.fmtp = it->fmtp;
    c.feedback.clear();
    for (const auto& fb : o.feedback)
      if (std::find(it->feedback.begin(), it->feedback.end(), fb) != it->feedback.end()) c.feedback.push_back(fb);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<SdpExtmap> answer_extensions(const std::vector<SdpExtmap>& offered, const std::vector<SdpExtmap>& ours) {
  std::vector<SdpExtmap> out;
  for (const auto& o : offered)
    if (std::any_of(ours.begin(), ours.end(), [&](const SdpExtmap& e) { return e.uri == o.uri; })) out.push_back(o);
  return out;
}

std::optional<CandidateInfo> read_candidate_line(std::string_view line) {
  if (line.rfind("a=", 0) == 0) line.remove_prefix(2);
  if (line.rfind("candidate:", 0) != 0) return std::nullopt;
  line.remove_prefix(10);
  auto f = words(line);
  // RFC 8839 section 5.1: foundation, component, transport, priority, address, port, "typ", type, extensions.
  if (f.size() < 8 || f[6] != "typ") return std::nullopt;
  CandidateInfo info;
  info.foundation = std::string(f[0]);
  if (equals_ascii_ci(f[2], "udp")) {
    info.protocol = CandidateProtocol::udp;
  } else if (equals_ascii_ci(f[2], "tcp")) {
    info.protocol = CandidateProtocol::tcp;
  } else {
    return std::nullopt;
  }
  auto prio = util::parse_number<std::uint32_t>(f[3]);
  auto port = util::parse_number<std::uint16_t>(f[5]);
  if (!prio || !port) return std::nullopt;
  info.priority = *prio;
  info.address = std::string(f[4]);
  info.port = *port;
  if (f[7] == "host") {
    info.type = CandidateType::host;
  } else if (f[7] == "srflx") {
    info.type = CandidateType::srflx;
  } else if (f[7] == "prflx") {
    info.type = CandidateType::prflx;
  } else if (f[7] == "relay") {
    info.type = CandidateType::relay;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 8; i + 1 < f.size(); i += 2)
    if (f[i] == "tcptype") info.tcp_type = std::string(f[i + 1]);
  return info;
}

}  // namespace pontra::rtc
