#include "engine/rtc/sdp.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/util/number.hpp"

namespace pontra::rtc {
namespace {

constexpr std::size_t kMaxMedia = 64;
constexpr std::size_t kMaxCodecs = 64;
constexpr std::size_t kMaxCandidates = 256;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Splits at the first `sep`: the head and the rest (empty when there is no separator).
std::pair<std::string_view, std::string_view> cut(std::string_view s, char sep) {
  const auto at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}};
  return {s.substr(0, at), s.substr(at + 1)};
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::optional<Direction> direction_of(std::string_view s) {
  if (s == "sendrecv") return Direction::sendrecv;
  if (s == "sendonly") return Direction::sendonly;
  if (s == "recvonly") return Direction::recvonly;
  if (s == "inactive") return Direction::inactive;
  return std::nullopt;
}

std::optional<SectionKind> kind_of(std::string_view s) {
  if (s == "audio") return SectionKind::audio;
  if (s == "video") return SectionKind::video;
  if (s == "application") return SectionKind::application;
  return std::nullopt;
}

// What a section holds while it is read: transport attributes may still come from the session level.
struct Reading {
  MediaSection m;
  bool has_ufrag = false, has_pwd = false, has_fp = false, has_setup = false;
  bool has_direction = false;
};

struct SessionLevel {
  std::string ufrag, pwd, setup;
  std::vector<Fingerprint> fps;
  bool trickle = false;
  std::optional<Direction> direction;
};

RtpCodec* codec_for(MediaSection& m, std::string_view pt_text) {
  auto pt = util::parse_number<unsigned>(pt_text);
  if (!pt) return nullptr;
  for (auto& c : m.codecs)
    if (c.payload_type == *pt) return &c;
  return nullptr;
}

class Parser {
 public:
  Result<SessionDescription> run(std::string_view text) {
    if (text.size() > kMaxSdpBytes) return fail("session description too large");
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      pos = end == std::string_view::npos ? text.size() : end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_no;
      if (line.empty()) continue;  // a trailing blank line, or a writer that doubles line ends
      if (auto r = take(line); !r) return fail(fmt::format("line {}: {}", line_no, r.error().message));
    }
    if (stage_ < 4) return fail("session description lacks the v=, o=, s= and t= lines");
    if (auto r = finish_section(); !r) return fail(r.error());
    for (const auto& mid : sdp_.bundle) {
      auto it = std::find_if(sdp_.media.begin(), sdp_.media.end(), [&](const auto& m) { return m.mid == mid; });
      if (it == sdp_.media.end()) return fail(fmt::format("BUNDLE names mid \"{}\", which no section has", mid));
    }
    return std::move(sdp_);
  }

 private:
  Result<void> take(std::string_view line) {
    if (line.size() < 2 || line[1] != '=') return fail("not a type=value line");
    if (has_control(line)) return fail("control character");
    const char type = line[0];
    const std::string_view value = line.substr(2);
    // RFC 8866 section 5: v, o, s come first in this order; t follows the optional session-level lines.
    if (stage_ == 0) {
      if (type != 'v' || value != "0") return fail("the first line must be v=0");
      stage_ = 1;
      return {};
    }
    if (stage_ == 1) {
      if (type != 'o') return fail("o= must follow v=");
      stage_ = 2;
      return origin(value);
    }
    if (stage_ == 2) {
      if (type != 's') return fail("s= must follow o=");
      stage_ = 3;
      return {};
    }
    if (stage_ == 3) {
      if (type == 't') {
        stage_ = 4;
        return {};
      }
      if (type == 'm' || type == 'a') return fail("t= missing before the attributes");
      return {};  // i=, u=, e=, p=, c=, b= are of no use here
    }
    if (type == 'm') return media(value);
    if (type == 'a') return attribute(value);
    if (type == 'v' || type == 'o' || type == 's') return fail(fmt::format("{}= given twice", type));
    return {};  // c=, b=, t=, r=, z=, k=, i=
  }

  Result<void> origin(std::string_view v) {
    auto f = split(v, ' ');
    if (f.size() != 6) return fail("o= needs six fields");
    auto id = util::parse_number<std::uint64_t>(f[1]);
    auto ver = util::parse_number<std::uint64_t>(f[2]);
    if (!id || !ver) return fail("o= session id and version must be numbers");
    sdp_.session_id = *id;
    sdp_.session_version = *ver;
    return {};
  }

  Result<void> media(std::string_view v) {
    if (auto r = finish_section(); !r) return r;
    if (sdp_.media.size() >= kMaxMedia) return fail("too many media sections");
    auto f = split(v, ' ');
    if (f.size() < 4) return fail("m= needs media, port, protocol and formats");
    auto kind = kind_of(f[0]);
    if (!kind) return fail(fmt::format("unknown media \"{}\"", f[0]));
    auto [port_text, count] = cut(f[1], '/');
    auto port = util::parse_number<std::uint16_t>(port_text);
    if (!port) return fail("m= port must be a number");
    Reading r;
    r.m.kind = *kind;
    r.m.port = *port;
    r.m.protocol = std::string(f[2]);
    r.m.rtcp_mux = false;
    r.m.ice_trickle = false;
    if (*kind == SectionKind::application) {
      // "UDP/DTLS/SCTP webrtc-datachannel", or the older "DTLS/SCTP 5000" with a=sctpmap.
      if (r.m.protocol.find("SCTP") == std::string::npos) return fail("application section is not SCTP");
      if (auto legacy = util::parse_number<std::uint16_t>(f[3])) r.m.sctp_port = *legacy;
    } else {
      if (r.m.protocol.find("RTP") == std::string::npos) return fail("media section is not RTP");
      if (f.size() - 3 > kMaxCodecs) return fail("too many payload types");
      for (std::size_t i = 3; i < f.size(); ++i) {
        auto pt = util::parse_number<std::uint8_t>(f[i]);
        if (!pt || *pt > 127) return fail(fmt::format("bad payload type \"{}\"", f[i]));
        RtpCodec c;
        c.payload_type = *pt;
        r.m.codecs.push_back(std::move(c));
      }
    }
    cur_ = std::move(r);
    return {};
  }

  Result<void> attribute(std::string_view v) {
    auto [name, value] = cut(v, ':');
    const bool session = !cur_.has_value();
    if (name == "group") {
      auto f = split(value, ' ');
      if (f[0] == "BUNDLE") {
        if (!session) return fail("a=group inside a media section");
        sdp_.bundle.clear();
        for (std::size_t i = 1; i < f.size(); ++i)
          if (!f[i].empty()) sdp_.bundle.emplace_back(f[i]);
      }
      return {};
    }
    if (name == "ice-ufrag" || name == "ice-pwd") {
      if (value.empty() || value.find(' ') != std::string_view::npos) return fail(fmt::format("bad a={}", name));
      std::string& slot = session ? (name == "ice-ufrag" ? lvl_.ufrag : lvl_.pwd)
                                  : (name == "ice-ufrag" ? cur_->m.ice_ufrag : cur_->m.ice_pwd);
      slot = std::string(value);
      if (!session) (name == "ice-ufrag" ? cur_->has_ufrag : cur_->has_pwd) = true;
      return {};
    }
    if (name == "ice-options") {
      const bool trickle = value.find("trickle") != std::string_view::npos;
      (session ? lvl_.trickle : cur_->m.ice_trickle) = trickle;
      return {};
    }
    if (name == "fingerprint") {
      auto fp = parse_fingerprint(value);
      if (!fp) return fail(fmt::format("bad a=fingerprint: {}", fp.error().message));
      if (session) {
        lvl_.fps.push_back(std::move(*fp));
      } else {
        cur_->m.fingerprints.push_back(std::move(*fp));
        cur_->has_fp = true;
      }
      return {};
    }
    if (name == "setup") {
      if (value != "actpass" && value != "active" && value != "passive" && value != "holdconn")
        return fail("bad a=setup");
      (session ? lvl_.setup : cur_->m.setup) = std::string(value);
      if (!session) cur_->has_setup = true;
      return {};
    }
    if (auto d = direction_of(name)) {
      if (session) {
        lvl_.direction = *d;
      } else {
        cur_->m.direction = *d;
        cur_->has_direction = true;
      }
      return {};
    }
    if (session) return {};  // a=msid-semantic, a=extmap-allow-mixed, a=ice-lite, ...
    MediaSection& m = cur_->m;
    if (name == "mid") {
      if (value.empty()) return fail("empty a=mid");
      m.mid = std::string(value);
    } else if (name == "rtcp-mux") {
      m.rtcp_mux = true;
    } else if (name == "rtcp-rsize") {
      m.rtcp_rsize = true;
    } else if (name == "bundle-only") {
      m.bundle_only = true;
    } else if (name == "candidate") {
      if (m.candidates.size() >= kMaxCandidates) return fail("too many candidates");
      if (value.empty()) return fail("empty a=candidate");
      m.candidates.push_back("candidate:" + std::string(value));
    } else if (name == "end-of-candidates") {
      m.end_of_candidates = true;
    } else if (name == "rtpmap") {
      return rtpmap(m, value);
    } else if (name == "fmtp") {
      auto [pt, params] = cut(value, ' ');
      if (m.kind == SectionKind::application) return {};
      RtpCodec* c = codec_for(m, pt);
      if (c == nullptr) return fail(fmt::format("a=fmtp for payload type \"{}\" not on the m= line", pt));
      c->fmtp = std::string(params);
    } else if (name == "rtcp-fb") {
      auto [pt, fb] = cut(value, ' ');
      if (fb.empty()) return fail("a=rtcp-fb without a type");
      const auto [type, param] = cut(fb, ' ');
      const RtcpFeedback entry{std::string(type), std::string(param)};
      auto add = [&entry](RtpCodec& c) { c.feedback.push_back(entry); };
      if (pt == "*") {
        for (auto& c : m.codecs) add(c);
      } else {
        RtpCodec* c = codec_for(m, pt);
        if (c == nullptr) return fail(fmt::format("a=rtcp-fb for payload type \"{}\" not on the m= line", pt));
        add(*c);
      }
    } else if (name == "extmap") {
      auto [idpart, rest] = cut(value, ' ');
      auto [id_text, dir] = cut(idpart, '/');
      auto id = util::parse_number<std::uint16_t>(id_text);
      if (!id || *id == 0 || *id > 255 || rest.empty()) return fail("bad a=extmap");
      auto [uri, attrs] = cut(rest, ' ');
      m.extensions.push_back({*id, std::string(uri)});
    } else if (name == "msid") {
      auto [stream, track] = cut(value, ' ');
      m.msid_stream = std::string(stream);
      m.msid_track = std::string(track);
    } else if (name == "ssrc") {
      auto [id_text, rest] = cut(value, ' ');
      auto ssrc = util::parse_number<std::uint32_t>(id_text);
      if (!ssrc) return fail("bad a=ssrc");
      if (std::find(m.ssrcs.begin(), m.ssrcs.end(), *ssrc) == m.ssrcs.end()) m.ssrcs.push_back(*ssrc);
      auto [attr, attr_value] = cut(rest, ':');
      if (attr == "cname") m.cname = std::string(attr_value);
    } else if (name == "sctp-port") {
      auto port = util::parse_number<std::uint16_t>(value);
      if (!port || *port == 0) return fail("bad a=sctp-port");
      m.sctp_port = *port;
    } else if (name == "max-message-size") {
      auto size = util::parse_number<std::uint64_t>(value);
      if (!size) return fail("bad a=max-message-size");
      m.max_message_size = static_cast<std::size_t>(*size);
    } else if (name == "sctpmap") {
      auto [port, rest] = cut(value, ' ');
      auto p = util::parse_number<std::uint16_t>(port);
      if (!p) return fail("bad a=sctpmap");
      m.sctp_port = *p;
    }
    return {};
  }

  Result<void> rtpmap(MediaSection& m, std::string_view value) {
    auto [pt, encoding] = cut(value, ' ');
    RtpCodec* c = codec_for(m, pt);
    if (c == nullptr) return fail(fmt::format("a=rtpmap for payload type \"{}\" not on the m= line", pt));
    auto f = split(encoding, '/');
    if (f.size() < 2 || f.size() > 3 || f[0].empty()) return fail("bad a=rtpmap");
    auto rate = util::parse_number<std::uint32_t>(f[1]);
    if (!rate || *rate == 0) return fail("bad a=rtpmap clock rate");
    std::uint16_t channels = 0;
    if (f.size() == 3) {
      auto ch = util::parse_number<std::uint16_t>(f[2]);
      if (!ch) return fail("bad a=rtpmap channels");
      channels = *ch;
    }
    c->name = std::string(f[0]);
    c->clock_rate = *rate;
    c->channels = channels;
    return {};
  }

  Result<void> finish_section() {
    if (!cur_) return {};
    Reading& r = *cur_;
    MediaSection& m = r.m;
    if (!r.has_ufrag) m.ice_ufrag = lvl_.ufrag;
    if (!r.has_pwd) m.ice_pwd = lvl_.pwd;
    if (!r.has_fp) m.fingerprints = lvl_.fps;
    if (!r.has_setup) m.setup = lvl_.setup;
    if (!r.has_direction && lvl_.direction) m.direction = *lvl_.direction;
    if (m.kind == SectionKind::application) m.rtcp_mux = true;  // meaningless for SCTP; left at its default
    m.ice_trickle = m.ice_trickle || lvl_.trickle;
    if (m.kind != SectionKind::application) {
      // Static payload types may go without an rtpmap (RFC 3551); this program uses none, so such an entry is only
      // kept to say what was offered and will match nothing.
      for (const auto& c : m.codecs)
        if (std::count_if(m.codecs.begin(), m.codecs.end(),
                          [&](const RtpCodec& o) { return o.payload_type == c.payload_type; }) > 1)
          return fail(fmt::format("payload type {} listed twice", c.payload_type));
    }
    for (const auto& e : m.extensions)
      if (std::count_if(m.extensions.begin(), m.extensions.end(), [&](const SdpExtmap& o) { return o.id == e.id; }) > 1)
        return fail(fmt::format("extension id {} used twice", e.id));
    sdp_.media.push_back(std::move(m));
    cur_.reset();
    return {};
  }

  SessionDescription sdp_;
  SessionLevel lvl_;
  std::optional<Reading> cur_;
  int stage_ = 0;  // lines of v, o, s, t seen
};

void line(std::string& out, std::string_view text) {
  out.append(text);
  out.append("\r\n");
}

}  // namespace

Result<SdpType> parse_sdp_type(std::string_view type) {
  if (type == "offer") return SdpType::offer;
  if (type == "answer") return SdpType::answer;
  if (type == "pranswer") return fail("provisional answers (\"pranswer\") are not supported");
  if (type == "rollback") return fail("rolling back a description (\"rollback\") is not supported");
  return fail(fmt::format("unknown description type \"{}\"", type));
}

std::string_view sdp_type_name(SdpType type) { return type == SdpType::offer ? "offer" : "answer"; }

std::string_view section_kind_name(SectionKind kind) {
  switch (kind) {
    case SectionKind::audio:
      return "audio";
    case SectionKind::video:
      return "video";
    case SectionKind::application:
      return "application";
  }
  return "video";
}

std::string_view direction_name(Direction d) {
  switch (d) {
    case Direction::sendrecv:
      return "sendrecv";
    case Direction::sendonly:
      return "sendonly";
    case Direction::recvonly:
      return "recvonly";
    case Direction::inactive:
      return "inactive";
  }
  return "inactive";
}

bool direction_sends(Direction d) { return d == Direction::sendrecv || d == Direction::sendonly; }
bool direction_receives(Direction d) { return d == Direction::sendrecv || d == Direction::recvonly; }

Direction answer_direction(Direction offered, bool can_send, bool can_receive) {
  // RFC 8829 section 5.3.1: we may send only what the offerer receives, and receive only what it sends.
  const bool send = can_send && direction_receives(offered);
  const bool recv = can_receive && direction_sends(offered);
  if (send && recv) return Direction::sendrecv;
  if (send) return Direction::sendonly;
  if (recv) return Direction::recvonly;
  return Direction::inactive;
}

std::string write_sdp(const SessionDescription& sdp) {
  std::string out;
  out.reserve(2048);
  line(out, "v=0");
  line(out, fmt::format("o=- {} {} IN IP4 127.0.0.1", sdp.session_id, sdp.session_version));
  line(out, "s=-");
  line(out, "t=0 0");
  if (!sdp.bundle.empty()) {
    std::string group = "a=group:BUNDLE";
    for (const auto& mid : sdp.bundle) group += " " + mid;
    line(out, group);
  }
  line(out, "a=msid-semantic: WMS *");
  for (const auto& m : sdp.media) {
    std::string mline = fmt::format("m={} {} {}", section_kind_name(m.kind), m.port, m.protocol);
    if (m.kind == SectionKind::application) {
      mline += " webrtc-datachannel";
    } else {
      for (const auto& c : m.codecs) mline += fmt::format(" {}", c.payload_type);
      // RFC 4566 requires a format on every m= line: a section rejected for want of a common codec names the
      // static payload type 0, which its port 0 keeps from being used.
      if (m.codecs.empty()) mline += " 0";
    }
    line(out, mline);
    line(out, "c=IN IP4 0.0.0.0");
    if (m.kind != SectionKind::application) line(out, "a=rtcp:9 IN IP4 0.0.0.0");
    line(out, "a=ice-ufrag:" + m.ice_ufrag);
    line(out, "a=ice-pwd:" + m.ice_pwd);
    if (m.ice_trickle) line(out, "a=ice-options:trickle");
    for (const auto& fp : m.fingerprints) line(out, "a=fingerprint:" + format_fingerprint(fp));
    line(out, "a=setup:" + m.setup);
    line(out, "a=mid:" + m.mid);
    if (m.bundle_only) line(out, "a=bundle-only");
    if (m.kind == SectionKind::application) {
      if (m.sctp_port != 0) line(out, fmt::format("a=sctp-port:{}", m.sctp_port));
      if (m.max_message_size) line(out, fmt::format("a=max-message-size:{}", *m.max_message_size));
    } else {
      for (const auto& e : m.extensions) line(out, fmt::format("a=extmap:{} {}", e.id, e.uri));
      line(out, fmt::format("a={}", direction_name(m.direction)));
      if (!m.msid_stream.empty()) line(out, fmt::format("a=msid:{} {}", m.msid_stream, m.msid_track));
      if (m.rtcp_mux) line(out, "a=rtcp-mux");
      if (m.rtcp_rsize) line(out, "a=rtcp-rsize");
      for (const auto& c : m.codecs) {
        if (c.channels != 0)
          line(out, fmt::format("a=rtpmap:{} {}/{}/{}", c.payload_type, c.name, c.clock_rate, c.channels));
        else
          line(out, fmt::format("a=rtpmap:{} {}/{}", c.payload_type, c.name, c.clock_rate));
        for (const auto& fb : c.feedback) {
          if (fb.parameter.empty())
            line(out, fmt::format("a=rtcp-fb:{} {}", c.payload_type, fb.type));
          else
            line(out, fmt::format("a=rtcp-fb:{} {} {}", c.payload_type, fb.type, fb.parameter));
        }
        if (!c.fmtp.empty()) line(out, fmt::format("a=fmtp:{} {}", c.payload_type, c.fmtp));
      }
      for (auto ssrc : m.ssrcs) {
        if (!m.cname.empty()) line(out, fmt::format("a=ssrc:{} cname:{}", ssrc, m.cname));
        if (!m.msid_stream.empty()) line(out, fmt::format("a=ssrc:{} msid:{} {}", ssrc, m.msid_stream, m.msid_track));
      }
    }
    for (const auto& c : m.candidates) line(out, "a=" + c);
    if (m.end_of_candidates) line(out, "a=end-of-candidates");
  }
  return out;
}

Result<SessionDescription> parse_sdp(std::string_view text) { return Parser().run(text); }

const MediaSection* bundle_transport(const SessionDescription& sdp) {
  if (!sdp.bundle.empty()) {
    for (const auto& m : sdp.media)
      if (m.mid == sdp.bundle.front()) return &m;
  }
  return sdp.media.empty() ? nullptr : &sdp.media.front();
}

}  // namespace pontra::rtc
