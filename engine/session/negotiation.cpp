#include "engine/session/negotiation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "engine/media/link.hpp"
#include "engine/net_traversal/candidates.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/util/number.hpp"
#include "engine/util/text.hpp"

namespace pontra::session {
namespace {

constexpr std::size_t kMaxViewerCodecs = 4;
constexpr std::string_view kRtpmap = "a=rtpmap:";
constexpr std::string_view kFmtp = "a=fmtp:";

template <class F>
void for_each_line(std::string_view sdp, F&& f) {
  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(util::trim(line));
  }
}

// "a=rtpmap:<pt> <encoding>": the payload type and the encoding (empty without a blank); none when the token
// does not read.
std::optional<std::pair<std::uint8_t, std::string_view>> rtpmap_entry(std::string_view line) {
  if (!line.starts_with(kRtpmap)) return std::nullopt;
  line.remove_prefix(kRtpmap.size());
  const auto sp = line.find(' ');
  const auto pt = util::parse_unsigned<std::uint8_t>(line.substr(0, sp));
  if (!pt) return std::nullopt;
  return std::pair{*pt, sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1)};
}

// The payload types whose rtpmap encoding starts with `encoding` (any case), in SDP order, and the fmtp map.
std::pair<std::vector<std::uint8_t>, FmtpMap> collect(std::string_view sdp, std::string_view encoding) {
  std::vector<std::uint8_t> pts;
  FmtpMap fmtp;
  for_each_line(sdp, [&](std::string_view line) {
    if (auto e = rtpmap_entry(line)) {
      if (util::starts_with_ascii_ci(e->second, encoding)) pts.push_back(e->first);
      return;
    }
    if (!line.starts_with(kFmtp)) return;
    line.remove_prefix(kFmtp.size());
    const auto sp = line.find(' ');
    const auto pt = util::parse_unsigned<std::uint8_t>(line.substr(0, sp));
    if (!pt) return;
    fmtp[*pt] = std::string(sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1));
  });
  return {std::move(pts), std::move(fmtp)};
}

std::vector<std::string_view> fmtp_parts(std::string_view fmtp) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto semi = fmtp.find(';');
    parts.push_back(util::trim(fmtp.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    fmtp.remove_prefix(semi + 1);
  }
  return parts;
}

std::string_view codec_debug_name(CodecProfile codec) {
  switch (codec) {
    case CodecProfile::H264ConstrainedBaseline:
      return "ConstrainedBaseline";
    case CodecProfile::H264Main:
      return "Main";
    case CodecProfile::H264High:
      return "High";
    case CodecProfile::H265Main:
      return "Hevc";
    case CodecProfile::Av1Main:
      return "Av1";
  }
  return "ConstrainedBaseline";
}

}  // namespace

ViewerCaps parse_viewer_caps(const json::Value* video) {
  ViewerCaps caps;
  if (!video || !video->is_object()) return caps;
  if (const auto* hq = video->find("hq"); hq && hq->is_bool()) caps.hq = hq->raw_bool();
  if (!caps.hq) return caps;
  if (const auto* codecs = video->find("codecs"); codecs && codecs->if_array()) {
    for (const auto& c : *codecs->if_array()) {
      if (caps.codecs.size() == kMaxViewerCodecs) break;
      const auto* name = c.if_string();
      if (!name) continue;
      if (auto id = media::codec_id_from_name(*name)) caps.codecs.push_back(*id);
    }
  }
  return caps;
}

VideoChoice default_video_choice() {
  return {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 102,
          CodecProfile::H264ConstrainedBaseline};
}

std::optional<std::string> fmtp_param(std::string_view fmtp, std::string_view key) {
  for (auto part : fmtp_parts(fmtp)) {
    if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=')
      return std::string(util::trim(part.substr(key.size() + 1)));
  }
  return std::nullopt;
}

std::optional<VideoChoice> codec_profile_match(std::span<const std::uint8_t> pts, const FmtpMap& fmtp,
                                               CodecProfile codec) {
  const bool hevc = codec == CodecProfile::H265Main;
  for (auto pt : pts) {
    const auto it = fmtp.find(pt);
    std::string params = it == fmtp.end() ? std::string() : it->second;
    const auto profile = fmtp_param(params, hevc ? "profile-id" : "profile");
    if (!profile || *profile == (hevc ? "1" : "0")) return VideoChoice{std::move(params), pt, codec};
  }
  return std::nullopt;
}

std::optional<VideoChoice> codec_rtpmap(std::string_view sdp, std::span<const CodecProfile> viewer,
                                        std::span<const capture::HwEncoderInfo> hardware) {
  for (auto codec : viewer) {
    const bool in_hardware = std::any_of(hardware.begin(), hardware.end(),
                                         [codec](const capture::HwEncoderInfo& h) { return h.codec == codec; });
    if (!in_hardware) continue;
    std::string_view encoding;
    if (codec == CodecProfile::H265Main)
      encoding = "H265/90000";
    else if (codec == CodecProfile::Av1Main)
      encoding = "AV1/90000";
    else
      continue;
    const auto [pts, fmtp] = collect(sdp, encoding);
    if (auto match = codec_profile_match(pts, fmtp, codec)) return match;
  }
  return h264_pick(sdp);
}

std::optional<H264Profile> h264_profile_info(const FmtpMap& fmtp, std::uint8_t pt) {
  const auto it = fmtp.find(pt);
  if (it == fmtp.end()) return std::nullopt;
  const auto parts = fmtp_parts(it->second);
  const auto mode =
      std::find_if(parts.begin(), parts.end(), [](std::string_view p) { return p.starts_with("packetization-mode="); });
  if (mode == parts.end() || *mode != "packetization-mode=1") return std::nullopt;
  constexpr std::string_view kPlid = "profile-level-id=";
  const auto plid = std::find_if(parts.begin(), parts.end(), [&](std::string_view p) { return p.starts_with(kPlid); });
  if (plid == parts.end()) return std::nullopt;
  const std::string value = util::ascii_lower(plid->substr(kPlid.size()));
  if (value.size() < 4) return std::nullopt;
  const auto idc = util::parse_unsigned<std::uint8_t>(std::string_view(value).substr(0, 2), 16);
  const auto iop = util::parse_unsigned<std::uint8_t>(std::string_view(value).substr(2, 2), 16);
  if (!idc || !iop) return std::nullopt;
  H264Profile p{it->second, 0, pt, CodecProfile::H264ConstrainedBaseline};
  switch (*idc) {
    case 0x42:
      p.rank = (*iop & 0x40) ? 2 : 1;
      break;
    case 0x4D:
      p.family = CodecProfile::H264Main;
      p.rank = 3;
      break;
    case 0x64:
      p.family = CodecProfile::H264High;
      p.rank = (*iop & 0x0C) == 0x0C ? 5 : 4;
      break;
    default:
      return std::nullopt;
  }
  return p;
}

std::optional<VideoChoice> h264_pick(std::string_view sdp) {
  const auto [pts, fmtp] = collect(sdp, "H264/90000");
  std::optional<H264Profile> best;
  for (auto pt : pts) {
    auto p = h264_profile_info(fmtp, pt);
    if (p && (!best || p->rank >= best->rank)) best = std::move(p);
  }
  if (!best) return std::nullopt;
  return VideoChoice{std::move(best->fmtp), best->pt, best->family};
}

std::string_view codec_mime_type(CodecProfile codec) {
  switch (codec) {
    case CodecProfile::H265Main:
      return "video/H265";
    case CodecProfile::Av1Main:
      return "video/AV1";
    default:
      return "video/H264";
  }
}

rtc::RtpCodec codec_mime(CodecProfile codec, std::string_view fmtp) {
  rtc::RtpCodec c;
  c.name = std::string(codec_mime_type(codec).substr(6));
  c.clock_rate = 90000;
  c.fmtp = std::string(fmtp);
  c.feedback = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}};
  return c;
}

rtc::RtpCodec opus_codec_params(std::uint8_t pt) { return rtc::opus_codec(pt); }

std::optional<std::uint8_t> sdp_has_opus(std::string_view sdp) {
  bool audio = false;
  std::optional<std::uint8_t> found;
  for_each_line(sdp, [&](std::string_view line) {
    if (found) return;
    if (line.starts_with("m=")) {
      audio = line.starts_with("m=audio ");
      return;
    }
    if (!audio) return;
    if (auto e = rtpmap_entry(line); e && util::starts_with_ascii_ci(e->second, "opus/48000")) found = e->first;
  });
  return found;
}

std::optional<std::string> sdp_mid_check(std::string_view sdp) {
  std::optional<std::string> mid;
  for_each_line(sdp, [&](std::string_view line) {
    if (!mid && line.starts_with("a=mid:")) mid = std::string(util::trim(line.substr(6)));
  });
  return mid;
}

std::string codec_list_text(std::span<const CodecProfile> codecs) {
  std::vector<std::string_view> names;
  for (auto c : codecs) names.push_back(codec_debug_name(c));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

std::string hw_codec_list_text(std::span<const capture::HwEncoderInfo> hardware) {
  std::vector<std::string> entries;
  for (const auto& h : hardware)
    entries.push_back(
        fmt::format("HwCodec {{ profile: {}, max: ({}, {}) }}", codec_debug_name(h.codec), h.max_width, h.max_height));
  return fmt::format("[{}]", fmt::join(entries, ", "));
}

std::string video_choice_line(std::string_view session_id, const VideoChoice& choice, const ViewerCaps& caps,
                              std::span<const capture::HwEncoderInfo> hardware) {
  std::string suffix;
  if (caps.hq)
    suffix = fmt::format(", tryb wysokiej jakosci, podglad {}, host {}", codec_list_text(caps.codecs),
                         hw_codec_list_text(hardware));
  return fmt::format("sesja {}: {} (PT {}){}", session_id, capture::codec_profile_label(choice.codec), choice.pt,
                     suffix);
}

std::optional<RouterCandidate> upnp_candidate(const net_traversal::PortLease* lease,
                                              std::optional<std::string_view> local_line,
                                              std::vector<net_traversal::SocketAddress>& used) {
  if (!lease) return std::nullopt;
  net_traversal::SocketAddress target;
  std::string_view source;
  if (local_line) {
    const auto parsed = net_traversal::parse_candidate_raddr(*local_line);
    if (!parsed || parsed->typ != "srflx" || !lease->manual()) return std::nullopt;
    if (parsed->port == lease->port()) return std::nullopt;
    target = {parsed->address, lease->port()};
    source = "port reczny";
  } else {
    if (!lease->external()) return std::nullopt;
    target = *lease->external();
    source = "UPnP";
  }
  if (std::find(used.begin(), used.end(), target) != used.end()) return std::nullopt;
  used.push_back(target);
  // RFC 8445 priority: type preference 100 (server reflexive), local preference 65000, component 1.
  return RouterCandidate{fmt::format("candidate:krvmap 1 udp 1694361855 {} {} typ srflx raddr 0.0.0.0 rport {}",
                                     target.ip, target.port, lease->port()),
                         source};
}

}  // namespace pontra::session
