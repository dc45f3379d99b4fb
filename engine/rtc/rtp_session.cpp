#include "engine/rtc/rtp_session.hpp"

#include <algorithm>
#include <random>

namespace pontra::rtc {
namespace {

std::uint32_t random_u32() {
  std::random_device rd;
  std::uint32_t v = 0;
  while (v == 0) v = rd();
  return v;
}

std::string random_cname() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 16; ++i) s.push_back(kChars[rd() % 64]);
  return s;
}

// The SSRCs an RTCP packet is about, for handing it to the local tracks.
bool concerns(const RtcpPacket& p, std::uint32_t ssrc) {
  if (const auto* v = std::get_if<Pli>(&p)) return v->media_ssrc == ssrc;
  if (const auto* v = std::get_if<Nack>(&p)) return v->media_ssrc == ssrc;
  if (const auto* v = std::get_if<TransportFeedback>(&p)) return v->media_ssrc == ssrc;
  if (const auto* v = std::get_if<Fir>(&p))
    return std::any_of(v->entries.begin(), v->entries.end(), [ssrc](const Fir::Entry& e) { return e.ssrc == ssrc; });
  if (const auto* v = std::get_if<Remb>(&p)) return std::find(v->ssrcs.begin(), v->ssrcs.end(), ssrc) != v->ssrcs.end();
  auto in_blocks = [ssrc](const std::vector<ReportBlock>& blocks) {
    return std::any_of(blocks.begin(), blocks.end(), [ssrc](const ReportBlock& b) { return b.ssrc == ssrc; });
  };
  if (const auto* v = std::get_if<ReceiverReport>(&p)) return in_blocks(v->reports);
  if (const auto* v = std::get_if<SenderReport>(&p)) return in_blocks(v->reports);
  return false;
}

StreamInfo info_of(const LocalTrackConfig& c) {
  return StreamInfo{c.ssrc, c.kind, c.clock_rate, c.extmap, c.nack, c.transport_cc};
}

}  // namespace

RtpSession::RtpSession(RtpSessionConfig config)
    : cfg_(std::move(config)),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : util::system_clock()),
      rtcp_ssrc_(cfg_.rtcp_ssrc != 0 ? cfg_.rtcp_ssrc : random_u32()),
      chain_(clock_) {
  if (cfg_.cname.empty()) cfg_.cname = random_cname();
  if (cfg_.transport_cc) {
    cc_ = std::make_shared<CongestionControl>(
        CongestionControl::Config{cfg_.send_history, cfg_.on_feedback, cfg_.target_cap});
    chain_.add(position::congestion_control, cc_);
    chain_.add(position::twcc_sequencer, std::make_shared<TwccSequencer>());
  }
  if (cfg_.transport_cc_feedback) {
    twcc_rx_ = std::make_shared<TwccReceiver>(TwccReceiver::Config{rtcp_ssrc_, cfg_.feedback_interval});
    chain_.add(position::twcc_receiver, twcc_rx_);
  }
  if (cfg_.nack) {
    NackGenerator::Config g;
    g.sender_ssrc = rtcp_ssrc_;
    nack_gen_ = std::make_shared<NackGenerator>(g);
    chain_.add(position::nack_generator, nack_gen_);
    nack_resp_ = std::make_shared<NackResponder>(NackResponder::Config{});
    chain_.add(position::nack_responder, nack_resp_);
  }
  if (cfg_.reports) {
    reports_ = std::make_shared<ReportInterceptor>(
        ReportInterceptor::Config{&clock_, rtcp_ssrc_, cfg_.cname, cfg_.report_interval});
    chain_.add(position::report, reports_);
  }
  chain_.set_wire([this](MediaItem& item) { wire(item); });
}

RtpSession::~RtpSession() = default;

LocalTrack& RtpSession::add_local_track(LocalTrackConfig config) {
  local_.push_back(std::unique_ptr<LocalTrack>(new LocalTrack(*this, std::move(config))));
  LocalTrack& t = *local_.back();
  t.counters_.ssrc = t.cfg_.ssrc;
  chain_.bind_local(info_of(t.cfg_));
  return t;
}

RemoteTrack& RtpSession::add_remote_track(RemoteTrackConfig config) {
  remote_.push_back(std::unique_ptr<RemoteTrack>(new RemoteTrack(*this, std::move(config))));
  RemoteTrack& t = *remote_.back();
  if (t.ssrc_) {
    t.ssrc_.reset();
    bind(t, *t.cfg_.ssrc);
  }
  return t;
}

void RtpSession::bind(RemoteTrack& t, std::uint32_t ssrc) {
  t.ssrc_ = ssrc;
  t.counters_.ssrc = ssrc;
  chain_.bind_remote(StreamInfo{ssrc, t.cfg_.kind, t.cfg_.clock_rate, t.cfg_.extmap, t.cfg_.nack, t.cfg_.transport_cc});
  if (on_remote_) on_remote_(t);
}

RemoteTrack* RtpSession::route(const RtpPacket& p) {
  for (auto& t : remote_)
    if (t->ssrc_ == p.ssrc) return t.get();
  // An unannounced SSRC goes to the first track still waiting for one that takes its payload type.
  for (auto& t : remote_) {
    if (t->ssrc_) continue;
    const auto& pts = t->cfg_.payload_types;
    if (std::find(pts.begin(), pts.end(), p.payload_type) == pts.end()) continue;
    bind(*t, p.ssrc);
    return t.get();
  }
  return nullptr;
}

void RtpSession::incoming_rtp(Packet packet) {
  if (closed_) return;
  auto parsed = parse_rtp(packet);
  if (!parsed) {
    ++stats_.rtp_malformed;
    return;
  }
  ++stats_.rtp_in;
  RemoteTrack* track = route(*parsed);
  if (track == nullptr) {
    ++stats_.rtp_unknown_ssrc;
    return;
  }
  MediaItem item = RtpItem{std::move(*parsed), clock_.now()};
  if (!chain_.run_incoming(item)) return;
  auto& rtp = std::get<RtpItem>(item);
  ++track->counters_.packets_received;
  track->counters_.bytes_received += rtp.packet.payload.size();
  if (track->queue_.size() >= cfg_.receive_queue) {
    track->queue_.pop_front();  // the newest packets matter most to a reader that fell behind
    ++track->counters_.queue_dropped;
  }
  track->queue_.push_back(ReceivedRtp{rtp.packet.sequence, rtp.packet.timestamp, rtp.packet.ssrc, rtp.packet.marker,
                                      rtp.packet.payload_type, std::move(rtp.packet.payload), rtp.at});
  if (track->wake_) track->wake_();
}

void RtpSession::incoming_rtcp(Packet packet) {
  if (closed_) return;
  auto parsed = parse_rtcp(packet);
  if (!parsed) {
    ++stats_.rtcp_malformed;
    return;
  }
  ++stats_.rtcp_in;
  MediaItem item = RtcpBatch{std::move(*parsed), clock_.now(), {}};
  if (!chain_.run_incoming(item)) return;
  deliver_rtcp(std::get<RtcpBatch>(item));
}

void RtpSession::deliver_rtcp(RtcpBatch& batch) {
  for (auto& t : local_) {
    RtcpBatch mine;
    mine.at = batch.at;
    mine.attributes = batch.attributes;
    for (const auto& p : batch.packets) {
      if (!concerns(p, t->cfg_.ssrc)) continue;
      if (std::holds_alternative<Pli>(p)) ++t->counters_.pli_received;
      if (std::holds_alternative<Fir>(p)) ++t->counters_.fir_received;
      mine.packets.push_back(p);
    }
    if (mine.packets.empty()) continue;
    if (t->rtcp_.size() >= cfg_.rtcp_queue) {
      t->rtcp_.pop_front();
      ++t->counters_.rtcp_dropped;
    }
    t->rtcp_.push_back(std::move(mine));
    if (t->wake_) t->wake_();
  }
}

bool RtpSession::send_item(MediaItem item) {
  if (closed_) return false;
  last_send_ok_ = true;
  chain_.run_outgoing(std::move(item));
  return last_send_ok_;
}

void RtpSession::wire(MediaItem& item) {
  // A send callback may deliver to a peer that answers at once (a NACK, say) and so come back here; the nested
  // call writes into a buffer of its own.
  Bytes nested;
  Bytes& buf = in_wire_ ? nested : buf_;
  in_wire_ = true;
  struct Reset {
    bool& flag;
    bool was;
    ~Reset() { flag = was; }
  } reset{in_wire_, &buf != &buf_};
  buf.clear();
  bool ok = false;
  if (auto* rtp = std::get_if<RtpItem>(&item)) {
    write_rtp(rtp->packet, buf);
    ok = cfg_.send_rtp && cfg_.send_rtp(buf);
    for (auto& t : local_) {
      if (t->cfg_.ssrc != rtp->packet.ssrc) continue;
      if (ok) {
        ++t->counters_.packets_sent;
        t->counters_.bytes_sent += rtp->packet.payload.size();
      } else {
        ++t->counters_.write_failed;
      }
    }
  } else {
    auto& batch = std::get<RtcpBatch>(item);
    if (batch.packets.empty()) return;
    for (const auto& p : batch.packets) {
      rtc::write_rtcp(p, buf);
      if (std::holds_alternative<TransportFeedback>(p)) ++stats_.feedback_sent;
    }
    ok = cfg_.send_rtcp && cfg_.send_rtcp(buf);
    if (ok) {
      for (const auto& p : batch.packets) {
        const auto media = rtcp_media_ssrc(p);
        for (auto& t : remote_) {
          if (!media || t->ssrc_ != media) continue;
          if (std::holds_alternative<Pli>(p)) ++t->counters_.pli_sent;
          if (std::holds_alternative<Nack>(p)) ++t->counters_.nack_sent;
        }
      }
    }
  }
  if (!ok) {
    ++stats_.send_failed;
    last_send_ok_ = false;
  }
}

bool RtpSession::write_rtcp(std::vector<RtcpPacket> packets) {
  if (packets.empty()) return false;
  return send_item(RtcpBatch{std::move(packets), clock_.now(), {}});
}

void RtpSession::tick() {
  if (!closed_) chain_.tick();
}

void RtpSession::close() {
  if (closed_) return;
  Bye bye;
  for (auto& t : local_) bye.ssrcs.push_back(t->cfg_.ssrc);
  if (!bye.ssrcs.empty()) {
    // RFC 3550 section 6.6: a BYE goes in a compound that starts with a report.
    std::vector<RtcpPacket> packets;
    if (reports_) packets = reports_->build_report(clock_.now());
    if (packets.empty()) packets.emplace_back(ReceiverReport{rtcp_ssrc_, {}});
    packets.emplace_back(std::move(bye));
    send_item(RtcpBatch{std::move(packets), clock_.now(), {}});
  }
  for (auto& t : local_) chain_.unbind_local(t->cfg_.ssrc);
  for (auto& t : remote_)
    if (t->ssrc_) chain_.unbind_remote(*t->ssrc_);
  chain_.close();
  closed_ = true;
}

RtpSession::Stats RtpSession::stats() const {
  Stats s = stats_;
  if (reports_) s.round_trip_time = reports_->round_trip_time();
  if (cc_) s.feedback_received = cc_->feedback_received();
  return s;
}

bool LocalTrack::write_rtp(Packet packet) {
  auto parsed = parse_rtp(packet);
  if (!parsed) {
    ++counters_.write_failed;
    return false;
  }
  return write_rtp(std::move(*parsed));
}

bool LocalTrack::write_rtp(RtpPacket packet) {
  if (packet.ssrc != cfg_.ssrc) {
    ++counters_.write_failed;
    return false;
  }
  return session_.send_item(RtpItem{std::move(packet), session_.clock_.now()});
}

std::optional<RtcpBatch> LocalTrack::read_rtcp() {
  if (rtcp_.empty()) return std::nullopt;
  RtcpBatch b = std::move(rtcp_.front());
  rtcp_.pop_front();
  return b;
}

LocalTrack::Stats LocalTrack::stats() const {
  Stats s = counters_;
  if (session_.nack_resp_) {
    const auto c = session_.nack_resp_->counters(cfg_.ssrc);
    s.nack_received = c.nack_received;
    s.retransmitted = c.retransmitted;
  }
  if (session_.reports_) s.remote = session_.reports_->remote_inbound(cfg_.ssrc);
  return s;
}

std::optional<ReceivedRtp> RemoteTrack::read_rtp() {
  if (queue_.empty()) return std::nullopt;
  ReceivedRtp p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

bool RemoteTrack::write_rtcp(std::vector<RtcpPacket> packets) { return session_.write_rtcp(std::move(packets)); }

bool RemoteTrack::send_pli(std::uint32_t sender_ssrc) {
  if (!ssrc_) return false;
  return write_rtcp({Pli{sender_ssrc, *ssrc_}});
}

RemoteTrack::Stats RemoteTrack::stats() const {
  Stats s = counters_;
  if (ssrc_ && session_.reports_) {
    if (auto r = session_.reports_->received(*ssrc_)) {
      s.packets_lost = r->packets_lost;
      s.jitter = r->jitter;
    }
  }
  return s;
}

}  // namespace pontra::rtc
