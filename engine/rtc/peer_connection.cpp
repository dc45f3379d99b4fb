#include "engine/rtc/peer_connection.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rtc/path_mtu.hpp"
#include "engine/rtc/peer_connection_core.hpp"
#include "engine/rtc/rtp_packet.hpp"

namespace pontra::rtc {
namespace {

bool fill_random(const PeerConnectionConfig& config, std::span<std::uint8_t> out) {
  if (config.random_bytes) return config.random_bytes(out);
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// RFC 8866 section 5.2: the origin's session id fits a 63-bit signed number.
std::optional<std::uint64_t> random_session_id(const PeerConnectionConfig& config) {
  std::array<std::uint8_t, 8> bytes{};
  if (!fill_random(config, bytes)) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v >> 2;
}

std::optional<std::string> random_token(const PeerConnectionConfig& config, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::uint8_t> bytes(n);
  if (!fill_random(config, bytes)) return std::nullopt;
  std::string out(n, 'a');
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  return out;
}

}  // namespace

struct DtlsTimer {
  boost::asio::steady_timer t;
};

PeerConnectionCore::PeerConnectionCore(const rt::Executor& ex, PeerConnectionConfig cfg, std::uint64_t id,
                                       std::string rtp_cname)
    : strand(ex),
      config(std::move(cfg)),
      clock(config.clock ? config.clock : &util::system_clock()),
      session_id(id),
      cname(std::move(rtp_cname)) {}

void PeerConnectionCore::settle() {
  if (sctp && !sctp_gone && (sctp->state() == State::closed || sctp->state() == State::failed)) drop_channels();
  update_state();
  arm_timer();
}

void PeerConnectionCore::update_state() {
  State s = State::fresh;
  if (closed) {
    s = State::closed;
  } else if (ice) {
    const State is = ice->state();
    const State ds = dtls ? dtls->state() : State::fresh;
    if (is == State::failed || ds == State::failed) {
      s = State::failed;
    } else if (ds == State::closed || is == State::closed) {
      s = State::closed;
    } else if (ds == State::connected) {
      s = is == State::disconnected ? State::disconnected : State::connected;
    } else if (ds == State::disconnected) {
      s = State::disconnected;
    } else if (is != State::fresh || ds != State::fresh) {
      s = State::connecting;
    }
  }
  if (s == state || state == State::closed || (state == State::failed && s != State::closed)) return;
  state = s;
  if (s == State::failed)
    log::warn("rtc", "peer connection failed: {}",
              dtls && !dtls->error().empty() ? dtls->error() : std::string("ICE checks failed"));
  post([this, s] {
    if (on_state) on_state(s);
  });
}

void PeerConnectionCore::arm_timer() {
  if (!dtls || closed) return;
  auto d = dtls->deadline();
  if (rtp) {
    if (auto r = rtp->next_deadline(); r && (!d || *r < *d)) d = r;
  }
  if (!d) {
    if (armed) timer->t.cancel();
    armed.reset();
    return;
  }
  // A wake-up that comes too early finds nothing due and arms again, so only an earlier deadline rearms.
  if (armed && *armed <= *d) return;
  armed = d;
  timer->t.expires_after(std::max(util::Clock::duration::zero(), *d - clock->now()));
  std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
  timer->t.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || !self->dtls) return;
    self->armed.reset();
    const auto now = self->clock->now();
    if (auto dd = self->dtls->deadline(); dd && *dd <= now) self->dtls->tick();
    if (self->rtp) {
      if (auto rd = self->rtp->next_deadline(); rd && *rd <= now) self->rtp->tick();
    }
    self->settle();
  });
}

Result<void> PeerConnectionCore::ensure_ice(IceRole role) {
  if (ice) return {};
  IceConfig ic;
  ic.role = role;
  ic.servers = config.ice_servers;
  ic.relay_only = config.relay_only;
  ic.port = config.port;
  ic.local_addresses = config.local_addresses;
  ic.trust_anchors_pem = config.trust_anchors_pem;
  std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
  auto ex = strand;
  auto created = IceTransport::create(std::move(ic), [weak, ex] {
    rt::post_to(ex, [weak] {
      if (auto self = weak.lock()) self->ice_ready();
    });
  });
  if (!created) return fail(created.error());
  ice = std::move(*created);
  ice->on_event([this](const IceEvent& ev) { ice_event(ev); });
  post([this] { ice_ready(); });  // a wake-up before `ice` was set found nothing
  return {};
}

void PeerConnectionCore::ice_ready() {
  if (!ice) return;
  ice->drain();
  settle();
}

void PeerConnectionCore::ice_event(const IceEvent& ev) {
  if (const auto* c = std::get_if<IceLocalCandidate>(&ev)) {
    local_candidates.push_back(c->info);
    IceCandidateInit init{c->line, transport_mid, 0};
    post([this, init] {
      if (on_candidate) on_candidate(init);
    });
  } else if (std::holds_alternative<IceGatheringDone>(ev)) {
    post([this] {
      if (on_gathered) on_gathered();
    });
  } else if (const auto* e = std::get_if<IceCandidateError>(&ev)) {
    log::debug("rtc", "ICE server {}: {}", e->url, e->text);
  } else if (const auto* sel = std::get_if<IceSelectedPairChanged>(&ev)) {
    fit_sctp_packets(sel->pair);
  }
}

void PeerConnectionCore::fit_sctp_packets(const SelectedPair& pair) {
  if (!sctp) return;
  const std::size_t payload = direct_path_payload(pair);
  const std::size_t overhead = DtlsTransport::kMaxRecordOverhead;
  sctp->set_packet_size(payload > overhead ? payload - overhead : 0);
}

Result<void> PeerConnectionCore::start_secure_transports() {
  const MediaSection* rt = bundle_transport(*remote_sdp);
  auto role = dtls_role_from_remote_setup(rt->setup, !*offerer);
  if (!role) return fail(role.error());
  DtlsConfig dc;
  dc.certificate = cert;
  dc.role = *role;
  dc.remote_fingerprints = rt->fingerprints;
  dc.clock = clock;
  const bool media = std::any_of(sections.begin(), sections.end(), [](const Section& s) { return !s.rejected; });
  if (media) {
    auto created = DtlsSrtpTransport::create(ice.get(), dc);
    if (!created) return fail(created.error());
    srtp = created->get();
    srtp->on_rtp([this](Packet p) { rtp_in(p); });
    srtp->on_rtcp([this](Packet p) { rtcp_in(p); });
    dtls = std::move(*created);
  } else {
    // The SRTP profiles are still offered: some peers refuse a handshake without them even for data only.
    auto created = DtlsTransport::create(ice.get(), dc);
    if (!created) return fail(created.error());
    dtls = std::move(*created);
  }
  timer = {new DtlsTimer{boost::asio::steady_timer(strand)}, [](DtlsTimer* t) { delete t; }};
  if (media) start_rtp();
  if (data_negotiated) {
    SctpConfig sc;
    sc.role = *role;
    sc.local_port = kSctpPort;
    sc.remote_port = remote_sctp_port;
    sc.remote_max_message_size = remote_max_message.value_or(kDefaultRemoteMaxMessage);
    sc.local_max_message_size = config.max_message_size;
    sc.send_queue_limit = config.data_send_queue_limit;
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    auto ex = strand;
    sc.wake = [weak, ex] {
      rt::post_to(ex, [weak] {
        if (auto self = weak.lock(); self && self->sctp) {
          self->sctp->drain();
          self->settle();
        }
      });
    };
    auto created = SctpTransport::create(dtls.get(), std::move(sc));
    if (!created) return fail(created.error());
    sctp = std::move(*created);
    sctp->pause_receive(data_receive_paused);
    sctp->on_event([this](SctpEvent& ev) { sctp_event(ev); });
    if (ice->selected_pair()) fit_sctp_packets(*ice->selected_pair());
    for (auto& ch : std::exchange(pending_channels, {})) open_on_sctp(ch);
  }
  if (ice->state() == State::connected) dtls->start();
  settle();
  return {};
}

void PeerConnectionCore::open_on_sctp(const std::shared_ptr<DataChannel>& ch) {
  auto stream = sctp->open_channel(ch->options_);
  if (!stream) {
    log::warn("rtc", "data channel open failed: {}", stream.error().message);
    ch->state_ = DataChannel::ReadyState::closed;
    post([ch] {
      if (ch->on_close_) ch->on_close_();
    });
    return;
  }
  ch->stream_ = *stream;
  channels[*stream] = ch;
  if (ch->low_threshold_ != 0) sctp->set_buffered_amount_low_threshold(*stream, ch->low_threshold_);
}

void PeerConnectionCore::deliver_message(std::shared_ptr<DataChannel> ch, Bytes data, bool binary) {
  if (inbound) {
    inbound->push_back({std::move(ch), std::move(data), binary});
    return;
  }
  auto batch = std::make_shared<std::vector<InboundMessage>>();
  batch->push_back({std::move(ch), std::move(data), binary});
  post([this, batch] {
    if (inbound == batch) inbound = nullptr;  // later messages start a batch of their own
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    for (auto& m : *batch) {
      // A handler may end the connection: what is left of the batch then goes nowhere, as its jobs would have.
      if (weak.expired()) return;
      if (m.channel->on_message_) m.channel->on_message_(DataChannel::Message{std::move(m.data), m.binary});
    }
  });
  inbound = std::move(batch);  // after post(), which ends any batch before it
}

void PeerConnectionCore::sctp_event(SctpEvent& ev) {
  if (const auto* o = std::get_if<SctpChannelOpen>(&ev)) {
    if (o->by_remote) {
      auto ch = std::make_shared<DataChannel>(o->options);
      ch->core_ = weak_from_this();
      ch->stream_ = o->stream;
      ch->state_ = DataChannel::ReadyState::open;
      channels[o->stream] = ch;
      post([this, ch] {
        if (on_channel) on_channel(ch);
      });
      return;
    }
    auto it = channels.find(o->stream);
    if (it == channels.end()) return;
    auto ch = it->second;
    ch->state_ = DataChannel::ReadyState::open;
    post([ch] {
      if (ch->on_open_) ch->on_open_();
    });
  } else if (auto* m = std::get_if<SctpMessage>(&ev)) {
    auto it = channels.find(m->stream);
    if (it == channels.end()) return;
    deliver_message(it->second, std::move(m->data), m->binary);
  } else if (const auto* c = std::get_if<SctpChannelClosed>(&ev)) {
    auto it = channels.find(c->stream);
    if (it == channels.end()) return;
    auto ch = it->second;
    channels.erase(it);
    ch->state_ = DataChannel::ReadyState::closed;
    post([ch] {
      if (ch->on_close_) ch->on_close_();
    });
  } else if (const auto* l = std::get_if<SctpBufferedAmountLow>(&ev)) {
    auto it = channels.find(l->stream);
    if (it == channels.end()) return;
    post([ch = it->second] {
      if (ch->on_low_) ch->on_low_();
    });
  }
}

void PeerConnectionCore::drop_channels() {
  sctp_gone = true;
  for (auto& [stream, ch] : std::exchange(channels, {})) {
    ch->state_ = DataChannel::ReadyState::closed;
    post([ch] {
      if (ch->on_close_) ch->on_close_();
    });
  }
}

namespace {

bool has_feedback(const std::vector<RtpCodec>& codecs, std::string_view type) {
  return std::any_of(codecs.begin(), codecs.end(), [&](const RtpCodec& c) {
    return std::any_of(c.feedback.begin(), c.feedback.end(),
                       [&](const RtcpFeedback& f) { return f.type == type && f.parameter.empty(); });
  });
}

ExtmapTable extmap_of(const std::vector<SdpExtmap>& extensions) {
  ExtmapTable t;
  for (const auto& e : extensions)
    if (e.id >= 1 && e.id <= 255) (void)t.add(static_cast<std::uint8_t>(e.id), e.uri);
  return t;
}

}  // namespace

void PeerConnectionCore::start_rtp() {
  RtpSessionConfig rc;
  rc.send_rtp = [this](Packet p) { return srtp->send_rtp(p); };
  rc.send_rtcp = [this](Packet p) { return srtp->send_rtcp(p); };
  rc.clock = clock;
  rc.cname = cname;
  rc.transport_cc = config.rtp.transport_cc;
  rc.on_feedback = config.rtp.on_feedback;
  rc.target_cap = config.rtp.target_cap;
  rtp = std::make_unique<RtpSession>(std::move(rc));
  if (config.rtp.interceptors) config.rtp.interceptors(rtp->chain());
  rtp->on_remote_track([this](RemoteTrack& t) {
    for (auto& s : sections) {
      if (s.rtp_remote != &t || !s.remote) continue;
      auto& known = s.remote->ssrcs_;
      if (std::find(known.begin(), known.end(), *t.ssrc()) == known.end()) known.push_back(*t.ssrc());
    }
  });
  for (auto& s : sections) {
    if (s.rejected || s.codecs.empty() || s.kind == SectionKind::application) continue;
    const MediaKind kind = s.kind == SectionKind::audio ? MediaKind::audio : MediaKind::video;
    const ExtmapTable extmap = extmap_of(s.extensions);
    const bool nack = has_feedback(s.codecs, "nack");
    // Numbering needs the header extension as well as the feedback.
    const bool twcc = has_feedback(s.codecs, "transport-cc") && extmap.id_of(kExtTransportCc).has_value();
    if (s.track) {
      LocalTrackConfig lc{
          kind, s.track->ssrc(), s.codecs.front().payload_type, s.codecs.front().clock_rate, extmap, nack, twcc};
      LocalTrack* lt = &rtp->add_local_track(std::move(lc));
      s.rtp_local = lt;
      lt->on_rtcp([this, lt, track = s.track] {
        while (auto batch = lt->read_rtcp())
          post([track, b = std::move(*batch)]() mutable {
            if (track->on_rtcp_) track->on_rtcp_(std::move(b));
          });
      });
    }
    if (s.remote) {
      RemoteTrackConfig in;
      in.kind = kind;
      // Several announced SSRCs (simulcast, RTX) are not negotiated here: the first is the stream.
      if (!s.remote->ssrcs_.empty()) in.ssrc = s.remote->ssrcs_.front();
      for (const auto& c : s.codecs) in.payload_types.push_back(c.payload_type);
      in.clock_rate = s.codecs.front().clock_rate;
      in.extmap = extmap;
      in.nack = nack;
      in.transport_cc = twcc;
      RemoteTrack* rt = &rtp->add_remote_track(std::move(in));
      s.rtp_remote = rt;
      rt->on_rtp([this, rt, track = s.remote] {
        while (auto packet = rt->read_rtp())
          post([track, p = std::move(*packet)]() mutable {
            if (track->on_rtp_) track->on_rtp_(std::move(p));
          });
      });
    }
  }
}

void PeerConnectionCore::rtp_in(Packet p) {
  if (!rtp) return;
  rtp->incoming_rtp(p);
  arm_timer();
}

void PeerConnectionCore::rtcp_in(Packet p) {
  if (!rtp) return;
  rtp->incoming_rtcp(p);
  arm_timer();
}

Result<void> PeerConnectionCore::rtp_out(const Section* s, Packet p) {
  if (closed) return fail("the peer connection is closed");
  if (!rtp) return fail("no media keys yet: DTLS has not finished");
  if (s == nullptr || s->rtp_local == nullptr) return fail("the track's section was not negotiated");
  const bool ok = s->rtp_local->write_rtp(p);
  arm_timer();
  if (!ok) return fail("the RTP packet was refused: malformed, another SSRC, or not sent");
  return {};
}

bool PeerConnectionCore::rtcp_out(Packet p) {
  if (closed || !rtp) return false;
  auto parsed = parse_rtcp(p);
  if (!parsed) return false;
  const bool ok = rtp->write_rtcp(std::move(*parsed));
  arm_timer();
  return ok;
}

PeerConnectionCore::Section* PeerConnectionCore::section_of(const LocalMediaTrack* t) {
  for (auto& s : sections)
    if (s.track.get() == t) return &s;
  return nullptr;
}

PeerConnectionCore::Section* PeerConnectionCore::section_of(const RemoteMediaTrack* t) {
  for (auto& s : sections)
    if (s.remote.get() == t) return &s;
  return nullptr;
}

void PeerConnectionCore::close() {
  if (closed) return;
  closed = true;
  for (auto& ch : pending_channels) ch->state_ = DataChannel::ReadyState::closed;
  for (auto& [stream, ch] : channels) ch->state_ = DataChannel::ReadyState::closed;
  pending_channels.clear();
  channels.clear();
  sctp_gone = true;
  if (sctp) sctp->close();
  if (rtp) rtp->close();  // its BYE goes out while SRTP still can
  if (dtls) dtls->close();
  if (timer) timer->t.cancel();
  if (ice) ice->close();
  update_state();
}

// --- DataChannel ---

Result<void> DataChannel::send(Packet data, bool binary) {
  auto core = core_.lock();
  if (!core || core->closed) return fail("the peer connection is closed");
  if (state_ != ReadyState::open || !stream_ || !core->sctp) return fail("the data channel is not open");
  auto r = core->sctp->send(*stream_, data, binary);
  core->settle();
  return r;
}

Result<void> DataChannel::send_text(std::string_view text) {
  return send(Packet(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
}

Result<void> DataChannel::send_binary(Packet data) { return send(data, true); }

void DataChannel::close() {
  auto core = core_.lock();
  if (!core || state_ == ReadyState::closed || state_ == ReadyState::closing) return;
  if (stream_ && core->sctp && !core->sctp_gone) {
    state_ = ReadyState::closing;
    core->sctp->close_channel(*stream_);
    core->settle();
    return;
  }
  // Never opened: nothing to reset, so the close is ours alone.
  auto& pending = core->pending_channels;
  pending.erase(std::remove_if(pending.begin(), pending.end(), [this](const auto& c) { return c.get() == this; }),
                pending.end());
  state_ = ReadyState::closed;
  core->post([fn = on_close_] {
    if (fn) fn();
  });
}

std::size_t DataChannel::buffered_amount() const {
  auto core = core_.lock();
  if (!core || !core->sctp || !stream_) return 0;
  return core->sctp->buffered_amount(*stream_);
}

void DataChannel::set_buffered_amount_low_threshold(std::size_t bytes) {
  low_threshold_ = bytes;
  auto core = core_.lock();
  if (core && core->sctp && stream_) core->sctp->set_buffered_amount_low_threshold(*stream_, bytes);
}

// --- tracks ---

Result<void> LocalMediaTrack::write_rtp(Packet packet) {
  auto core = core_.lock();
  if (!core) return fail("the peer connection is closed");
  return core->rtp_out(core->section_of(this), packet);
}

bool LocalMediaTrack::write_rtcp(Packet packet) {
  auto core = core_.lock();
  return core && core->rtcp_out(packet);
}

LocalTrack::Stats LocalMediaTrack::stats() const {
  auto core = core_.lock();
  const auto* s = core ? core->section_of(this) : nullptr;
  if (s != nullptr && s->rtp_local != nullptr) return s->rtp_local->stats();
  LocalTrack::Stats none;
  none.ssrc = init_.ssrc;
  return none;
}

bool RemoteMediaTrack::write_rtcp(Packet packet) {
  auto core = core_.lock();
  return core && core->rtcp_out(packet);
}

bool RemoteMediaTrack::send_pli(std::uint32_t sender_ssrc) {
  auto core = core_.lock();
  auto* s = core ? core->section_of(this) : nullptr;
  if (core == nullptr || core->closed || s == nullptr || s->rtp_remote == nullptr) return false;
  const bool ok = s->rtp_remote->send_pli(sender_ssrc);
  core->arm_timer();
  return ok;
}

RemoteTrack::Stats RemoteMediaTrack::stats() const {
  auto core = core_.lock();
  const auto* s = core ? core->section_of(this) : nullptr;
  if (s == nullptr || s->rtp_remote == nullptr) return {};
  return s->rtp_remote->stats();
}

// --- PeerConnection ---

Result<std::unique_ptr<PeerConnection>> PeerConnection::create(const rt::Executor& strand,
                                                               PeerConnectionConfig config) {
  // Guessable ids would let another party predict this connection's SDP origin and RTP CNAME.
  const std::optional<std::uint64_t> session_id = random_session_id(config);
  std::optional<std::string> cname = session_id ? random_token(config, 16) : std::nullopt;
  if (!cname) return fail("the random source failed");
  auto core = std::make_shared<PeerConnectionCore>(strand, std::move(config), *session_id, std::move(*cname));
  auto cert = Certificate::generate();
  if (!cert) return fail(cert.error());
  core->cert = std::move(*cert);
  return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

PeerConnection::~PeerConnection() { core_->close(); }

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(DataChannelOptions options) {
  if (core_->closed) return fail("the peer connection is closed");
  // The channel's open message is checked now, so a bad option fails here rather than when SCTP is up.
  if (auto open = write_dcep_open(options); !open) return fail(open.error());
  auto ch = std::make_shared<DataChannel>(std::move(options));
  ch->core_ = core_;
  if (core_->sctp && !core_->sctp_gone) {
    core_->open_on_sctp(ch);
    core_->settle();
  } else {
    core_->pending_channels.push_back(ch);
    core_->data_wanted = true;
  }
  return ch;
}

Result<void> PeerConnection::add_transceiver(SectionKind kind, Direction direction) {
  if (kind == SectionKind::application) return fail("data channels are made with create_data_channel");
  if (direction_sends(direction)) return fail("a sending section needs a track");
  if (core_->offerer || core_->remote) return fail("renegotiation is not supported");
  PeerConnectionCore::Section s;
  s.kind = kind;
  s.wanted = direction;
  core_->sections.push_back(std::move(s));
  return {};
}

Result<std::shared_ptr<LocalMediaTrack>> PeerConnection::add_track(LocalMediaTrackInit init) {
  if (init.kind == SectionKind::application) return fail("a track is audio or video");
  if (core_->offerer || core_->remote) return fail("renegotiation is not supported");
  if (init.stream_id.empty() || init.track_id.empty()) return fail("a track needs a stream id and a track id");
  auto track = std::make_shared<LocalMediaTrack>(std::move(init));
  track->core_ = core_;
  PeerConnectionCore::Section s;
  s.kind = track->kind();
  s.wanted = Direction::sendrecv;
  s.track = track;
  core_->sections.push_back(std::move(s));
  return track;
}

Result<Description> PeerConnection::create_offer() { return core_->create_offer(); }
Result<Description> PeerConnection::create_answer() { return core_->create_answer(); }
Result<void> PeerConnection::set_local_description(const Description& d) { return core_->set_local(d); }
Result<void> PeerConnection::set_remote_description(const Description& d) { return core_->set_remote(d); }
const std::optional<Description>& PeerConnection::local_description() const { return core_->local; }
const std::optional<Description>& PeerConnection::remote_description() const { return core_->remote; }
Result<void> PeerConnection::add_remote_candidate(const IceCandidateInit& c) { return core_->add_candidate(c); }
PeerConnectionState PeerConnection::state() const { return core_->state; }

std::size_t PeerConnection::max_message_size() const {
  if (core_->remote) return core_->remote_max_message.value_or(kDefaultRemoteMaxMessage);
  return core_->config.max_message_size;
}

StatsReport PeerConnection::stats() const { return core_->stats(); }

void PeerConnection::pause_data_receive(bool paused) {
  core_->data_receive_paused = paused;
  if (!core_->sctp || core_->closed) return;
  core_->sctp->pause_receive(paused);
  if (!paused) {
    // What waited in the stack is read now, and the window it frees is announced.
    core_->sctp->drain();
    core_->settle();
  }
}
void PeerConnection::close() { core_->close(); }

void PeerConnection::on_local_candidate(std::function<void(IceCandidateInit)> fn) {
  core_->on_candidate = std::move(fn);
}
void PeerConnection::on_gathering_done(std::function<void()> fn) { core_->on_gathered = std::move(fn); }
void PeerConnection::on_state(std::function<void(PeerConnectionState)> fn) { core_->on_state = std::move(fn); }
void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  core_->on_channel = std::move(fn);
}
void PeerConnection::on_track(std::function<void(std::shared_ptr<RemoteMediaTrack>)> fn) {
  core_->on_track = std::move(fn);
}

}  // namespace pontra::rtc
