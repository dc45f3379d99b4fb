#include <fmt/format.h>

#include <algorithm>

#include "engine/log/log.hpp"
#include "engine/rtc/peer_connection_core.hpp"
#include "engine/rtc/peer_connection_sdp.hpp"

namespace pontra::rtc {

MediaSection PeerConnectionCore::transport_attributes(MediaSection m, std::string_view setup) const {
  auto creds = ice->local_credentials();
  m.ice_ufrag = creds.ufrag;
  m.ice_pwd = creds.pwd;
  m.ice_trickle = true;
  m.fingerprints = {cert->fingerprint()};
  m.setup = std::string(setup);
  return m;
}

MediaSection PeerConnectionCore::rtp_section(const Section& s, Direction direction, std::string_view setup) const {
  MediaSection m;
  m.kind = s.kind;
  m.protocol = "UDP/TLS/RTP/SAVPF";
  m.mid = s.mid;
  m.port = s.rejected ? 0 : 9;
  m.direction = direction;
  m.rtcp_mux = true;
  m.rtcp_rsize = true;
  m.codecs = s.codecs;
  m.extensions = s.extensions;
  if (s.track && direction_sends(direction)) {
    m.msid_stream = s.track->init_.stream_id;
    m.msid_track = s.track->init_.track_id;
    m.ssrcs = {s.track->init_.ssrc};
    m.cname = cname;
  }
  return transport_attributes(std::move(m), setup);
}

MediaSection PeerConnectionCore::data_section(std::string_view setup) const {
  MediaSection m;
  m.kind = SectionKind::application;
  m.protocol = "UDP/DTLS/SCTP";
  m.mid = data_mid;
  m.sctp_port = kSctpPort;
  m.max_message_size = config.max_message_size;
  return transport_attributes(std::move(m), setup);
}

const std::vector<RtpCodec>& PeerConnectionCore::table(SectionKind k) const {
  return k == SectionKind::audio ? config.audio_codecs : config.video_codecs;
}

Result<Description> PeerConnectionCore::create_offer() {
  if (closed) return fail("the peer connection is closed");
  if (remote || local) return fail("renegotiation is not supported");
  if (sections.empty() && !data_wanted) return fail("an offer needs a track, a transceiver or a data channel");
  offerer = true;
  if (auto r = ensure_ice(IceRole::controlling); !r) return fail(r.error());
  SessionDescription sdp;
  sdp.session_id = session_id;
  sdp.session_version = ++version;
  std::size_t next_mid = 0;
  for (auto& s : sections) {
    s.mid = std::to_string(next_mid++);
    s.codecs = table(s.kind);
    s.extensions = config.rtp_extensions;
    sdp.media.push_back(rtp_section(s, s.wanted, "actpass"));
  }
  if (data_wanted) {
    data_mid = std::to_string(next_mid++);
    sdp.media.push_back(data_section("actpass"));
  }
  for (const auto& m : sdp.media) sdp.bundle.push_back(m.mid);
  transport_mid = sdp.bundle.front();
  return Description{SdpType::offer, write_sdp(sdp)};
}

Result<Description> PeerConnectionCore::create_answer() {
  if (closed) return fail("the peer connection is closed");
  if (!remote || remote->type != SdpType::offer || local) return fail("an answer needs a remote offer first");
  const auto setup = dtls_setup_attribute(DtlsRole::client, false);  // RFC 8842 section 5.3: the answerer is active
  SessionDescription sdp;
  sdp.session_id = session_id;
  sdp.session_version = ++version;
  for (const auto& rm : remote_sdp->media) {
    if (rm.kind == SectionKind::application) {
      MediaSection m = data_section(setup);
      m.mid = rm.mid;
      if (!data_negotiated) m.port = 0;
      sdp.media.push_back(std::move(m));
      continue;
    }
    auto it = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.mid == rm.mid; });
    const bool can_send = it->track != nullptr;
    sdp.media.push_back(rtp_section(*it, answer_direction(rm.direction, can_send, true), setup));
  }
  for (const auto& m : sdp.media)
    if (m.port != 0) sdp.bundle.push_back(m.mid);
  if (sdp.bundle.empty()) return fail("nothing in the offer can be accepted");
  transport_mid = sdp.bundle.front();
  return Description{SdpType::answer, write_sdp(sdp)};
}

Result<void> PeerConnectionCore::check_remote(const SessionDescription& sdp) const {
  const MediaSection* t = bundle_transport(sdp);
  if (t == nullptr) return fail("the description has no media section");
  if (t->ice_ufrag.empty() || t->ice_pwd.empty()) return fail("the description lacks ICE credentials");
  if (t->fingerprints.empty()) return fail("the description lacks a DTLS fingerprint");
  if (sdp.media.size() > 1 && sdp.bundle.size() < 2)
    return fail("the description does not bundle its sections; only one transport is supported");
  return {};
}

void PeerConnectionCore::take_remote_candidates(const SessionDescription& sdp) {
  const MediaSection* t = bundle_transport(sdp);
  for (const auto& c : t->candidates) {
    if (ice->add_remote_candidate(c)) {
      if (auto info = read_candidate_line(c)) remote_candidates.push_back(*info);
    }
  }
  if (t->end_of_candidates) ice->end_of_remote_candidates();
}

Result<void> PeerConnectionCore::set_remote(const Description& d) {
  if (closed) return fail("the peer connection is closed");
  if (remote) return fail("renegotiation is not supported");
  auto parsed = parse_sdp(d.sdp);
  if (!parsed) return fail(parsed.error());
  if (auto r = check_remote(*parsed); !r) return r;
  const MediaSection* t = bundle_transport(*parsed);
  if (d.type == SdpType::offer) {
    if (local) return fail("a remote offer cannot follow a local offer");
    offerer = false;
    if (auto r = ensure_ice(IceRole::controlled); !r) return r;
    accept_offer(*parsed);
  } else {
    if (!local || local->type != SdpType::offer) return fail("a remote answer needs a local offer first");
    if (auto r = accept_answer(*parsed); !r) return r;
  }
  if (auto r = ice->set_remote_credentials({t->ice_ufrag, t->ice_pwd}); !r) return r;
  remote = d;
  remote_sdp = std::move(*parsed);
  take_remote_candidates(*remote_sdp);
  if (local) {
    if (auto r = start_secure_transports(); !r) return r;
  }
  announce_tracks();
  settle();
  return {};
}

void PeerConnectionCore::take_data_section(const MediaSection& m) {
  data_mid = m.mid;
  data_negotiated = m.port != 0 && m.sctp_port != 0;
  remote_sctp_port = m.sctp_port != 0 ? m.sctp_port : kSctpPort;
  remote_max_message = m.max_message_size;
  // RFC 8841 section 6: 0 means the peer takes messages of any size.
  if (remote_max_message && *remote_max_message == 0) remote_max_message = SIZE_MAX;
}

void PeerConnectionCore::accept_offer(const SessionDescription& sdp) {
  std::vector<Section> ours = std::move(sections);
  sections.clear();
  for (const auto& rm : sdp.media) {
    if (rm.kind == SectionKind::application) {
      take_data_section(rm);
      continue;
    }
    Section s;
    auto it =
        std::find_if(ours.begin(), ours.end(), [&](const Section& o) { return !o.assigned && o.kind == rm.kind; });
    if (it != ours.end()) {
      it->assigned = true;
      s = *it;
    } else {
      s.kind = rm.kind;
      s.wanted = Direction::recvonly;
    }
    s.mid = rm.mid;
    s.codecs = answer_codecs(rm.codecs, table(rm.kind));
    s.extensions = answer_extensions(rm.extensions, config.rtp_extensions);
    s.rejected = rm.port == 0 || s.codecs.empty();
    if (s.track) {
      s.track->mid_ = s.mid;
      s.track->codecs_ = s.codecs;
    }
    if (!s.rejected && direction_sends(rm.direction)) make_remote(s, rm);
    sections.push_back(std::move(s));
  }
  if (!pending_channels.empty() && data_mid.empty())
    log::debug("rtc", "the offer has no data-channel section; local channels stay closed");
}

Result<void> PeerConnectionCore::accept_answer(const SessionDescription& sdp) {
  for (auto& s : sections) {
    auto rm = std::find_if(sdp.media.begin(), sdp.media.end(), [&](const MediaSection& m) { return m.mid == s.mid; });
    if (rm == sdp.media.end() || rm->port == 0) {
      s.rejected = true;
      continue;
    }
    if (rm->kind != s.kind) return fail(fmt::format("the answer's section {} is of another kind", s.mid));
    // The answer may only narrow what we offered.
    std::vector<RtpCodec> settled;
    for (const auto& c : rm->codecs)
      if (std::any_of(s.codecs.begin(), s.codecs.end(), [&](const RtpCodec& o) { return codecs_compatible(c, o); }))
        settled.push_back(c);
    s.codecs = std::move(settled);
    s.extensions = answer_extensions(rm->extensions, config.rtp_extensions);
    if (s.track) {
      s.track->mid_ = s.mid;
      s.track->codecs_ = s.codecs;
    }
    if (direction_sends(rm->direction) && direction_receives(s.wanted)) make_remote(s, *rm);
  }
  if (data_wanted) {
    auto rm =
        std::find_if(sdp.media.begin(), sdp.media.end(), [&](const MediaSection& m) { return m.mid == data_mid; });
    if (rm != sdp.media.end() && rm->kind == SectionKind::application) take_data_section(*rm);
  }
  return {};
}

void PeerConnectionCore::make_remote(Section& s, const MediaSection& rm) {
  s.remote = std::make_shared<RemoteMediaTrack>(s.kind, s.mid);
  s.remote->codecs_ = s.codecs;
  s.remote->ssrcs_ = rm.ssrcs;
  s.remote->core_ = weak_from_this();
}

void PeerConnectionCore::announce_tracks() {
  for (const auto& s : sections)
    if (s.remote)
      post([this, t = s.remote] {
        if (on_track) on_track(t);
      });
}

Result<void> PeerConnectionCore::set_local(const Description& d) {
  if (closed) return fail("the peer connection is closed");
  if (local) return fail("renegotiation is not supported");
  if (!ice) return fail("create an offer or an answer first");
  if (d.type == SdpType::offer && remote) return fail("a local offer cannot follow a remote offer");
  if (d.type == SdpType::answer && !remote) return fail("a local answer needs a remote offer first");
  auto parsed = parse_sdp(d.sdp);
  if (!parsed) return fail(parsed.error());
  const MediaSection* t = bundle_transport(*parsed);
  const auto creds = ice->local_credentials();
  if (t == nullptr || t->ice_ufrag != creds.ufrag || t->ice_pwd != creds.pwd)
    return fail("the local description does not carry this connection's ICE credentials");
  local = d;
  local_sdp = std::move(*parsed);
  if (remote) {
    if (auto r = start_secure_transports(); !r) return r;
  }
  ice->gather();
  settle();
  return {};
}

Result<void> PeerConnectionCore::add_candidate(const IceCandidateInit& c) {
  if (closed) return fail("the peer connection is closed");
  if (!remote) return fail("a remote candidate needs the remote description first");
  if (c.candidate.empty()) {
    ice->end_of_remote_candidates();
    return {};
  }
  if (auto r = ice->add_remote_candidate(c.candidate); !r) return r;
  if (auto info = read_candidate_line(c.candidate)) remote_candidates.push_back(*info);
  return {};
}

StatsReport PeerConnectionCore::stats() const {
  StatsReport r;
  TransportStats t;
  t.id = "T01";
  if (dtls) {
    t.dtls_state = std::string(state_name(dtls->state()));
    t.dtls_cipher = dtls->cipher_name();
  } else {
    t.dtls_state = "new";
  }
  if (srtp != nullptr) t.srtp_cipher = std::string(srtp->srtp_cipher_name());
  if (sctp) {
    t.data_bytes_sent = sctp->bytes_sent();
    t.data_bytes_received = sctp->bytes_received();
  }
  std::vector<CandidateStats> locals, remotes;
  for (std::size_t i = 0; i < local_candidates.size(); ++i)
    locals.push_back({fmt::format("L{}", i), true, local_candidates[i]});
  for (std::size_t i = 0; i < remote_candidates.size(); ++i)
    remotes.push_back({fmt::format("R{}", i), false, remote_candidates[i]});
  std::optional<CandidatePairStats> pair;
  if (ice && ice->selected_pair()) {
    const auto& sel = *ice->selected_pair();
    auto find = [](std::vector<CandidateStats>& list, const CandidateInfo& info, bool local) {
      for (const auto& c : list)
        if (c.info.address == info.address && c.info.port == info.port && c.info.protocol == info.protocol) return c.id;
      list.push_back({fmt::format("{}{}", local ? "L" : "R", list.size()), local, info});
      return list.back().id;
    };
    CandidatePairStats p;
    p.local_candidate_id = find(locals, sel.local, true);
    p.remote_candidate_id = find(remotes, sel.remote, false);
    p.id = fmt::format("CP{}_{}", p.local_candidate_id, p.remote_candidate_id);
    p.nominated = true;
    p.state = "succeeded";
    if (rtp) {
      if (auto rtt = rtp->stats().round_trip_time)
        p.current_round_trip_time = std::chrono::duration<double>(*rtt).count();
    }
    t.selected_candidate_pair_id = p.id;
    pair = std::move(p);
  }
  r.entries.emplace_back(std::move(t));
  if (pair) r.entries.emplace_back(std::move(*pair));
  for (auto& c : locals) r.entries.emplace_back(std::move(c));
  for (auto& c : remotes) r.entries.emplace_back(std::move(c));
  return r;
}

}  // namespace pontra::rtc
