#include "engine/rtc/rtcp_reports.hpp"

#include <algorithm>
#include <cmath>

namespace pontra::rtc {
namespace {

double timestamp_units(TimePoint t, std::uint32_t clock_rate) {
  return std::chrono::duration<double>(t.time_since_epoch()).count() * clock_rate;
}

// A delay in the 1/65536 s units of DLSR.
std::uint32_t units_65536(util::Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>((us * 65536) / 1'000'000, UINT32_MAX));
}

}  // namespace

std::uint64_t ReportInterceptor::ntp_now() const {
  const auto wall = cfg_.clock->wall();
  return ntp_from_unix_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count());
}

void ReportInterceptor::bind_local(const StreamInfo& info) {
  local_[info.ssrc].clock_rate = info.clock_rate == 0 ? 90000 : info.clock_rate;
  if (!next_) next_ = cfg_.clock->now() + cfg_.interval;
}

void ReportInterceptor::bind_remote(const StreamInfo& info) {
  remote_[info.ssrc].clock_rate = info.clock_rate == 0 ? 90000 : info.clock_rate;
  if (!next_) next_ = cfg_.clock->now() + cfg_.interval;
}

bool ReportInterceptor::outgoing(MediaItem& item, InterceptorIo& io) {
  auto* rtp = std::get_if<RtpItem>(&item);
  if (rtp == nullptr) return true;
  auto it = local_.find(rtp->packet.ssrc);
  if (it == local_.end()) return true;
  Local& l = it->second;
  ++l.stats.packets;
  l.stats.payload_bytes += rtp->packet.payload.size();
  l.last_timestamp = rtp->packet.timestamp;
  l.last_sent = io.now();
  return true;
}

void ReportInterceptor::on_rtp(const RtpItem& rtp) {
  auto it = remote_.find(rtp.packet.ssrc);
  if (it == remote_.end()) return;
  Remote& r = it->second;
  ++r.stats.packets;
  r.stats.payload_bytes += rtp.packet.payload.size();
  const std::int64_t seq = unwrap16(r.max_seq, rtp.packet.sequence);
  if (!r.base_seq) r.base_seq = seq;
  if (seq < *r.base_seq) r.base_seq = seq;  // a reordered packet from before the first one seen
  if (!r.max_seq || seq > *r.max_seq) r.max_seq = seq;
  r.stats.highest_seq = static_cast<std::uint32_t>(*r.max_seq);
  const std::int64_t expected = *r.max_seq - *r.base_seq + 1;
  r.stats.packets_lost = expected - static_cast<std::int64_t>(r.stats.packets);
  // RFC 3550 section 6.4.1 and A.8: J += (|D| - J) / 16 over the change in transit time.
  const double transit = timestamp_units(rtp.at, r.clock_rate) - static_cast<double>(rtp.packet.timestamp);
  if (r.transit) {
    double d = std::fabs(transit - *r.transit);
    // A timestamp that wrapped between the two packets is not a jump in transit.
    if (d > 2147483648.0) d = std::fabs(d - 4294967296.0);
    r.jitter += (d - r.jitter) / 16.0;
    r.stats.jitter = static_cast<std::uint32_t>(r.jitter);
  }
  r.transit = transit;
}

void ReportInterceptor::on_block(const ReportBlock& b, TimePoint) {
  auto it = local_.find(b.ssrc);
  if (it == local_.end()) return;
  auto& in = it->second.remote;
  if (!in) in.emplace();
  in->fraction_lost = b.fraction_lost;
  in->packets_lost = b.cumulative_lost;
  in->jitter = b.jitter;
  ++in->reports_received;
  if (b.lsr == 0) return;  // no SR of ours has reached the peer yet
  // RFC 3550 section 6.4.1: RTT = A - LSR - DLSR in the middle 32 bits of NTP time.
  const std::uint32_t a = ntp_middle(ntp_now());
  const auto units = static_cast<std::int32_t>(a - b.lsr - b.dlsr);
  const std::int64_t us = units <= 0 ? 0 : (static_cast<std::int64_t>(units) * 1'000'000) / 65536;
  in->round_trip_time = std::chrono::microseconds(us);
  in->total_round_trip_time += std::chrono::microseconds(us);
  ++in->round_trip_time_measurements;
  rtt_ = std::chrono::microseconds(us);
}

void ReportInterceptor::on_xr(const ExtendedReport& x, TimePoint at) {
  // A handful of receivers at most: a flood of made-up SSRCs does not grow the answer past one report's worth.
  if (x.rrtr_ntp && (rrtr_.size() < 31 || rrtr_.contains(x.ssrc))) rrtr_[x.ssrc] = {ntp_middle(*x.rrtr_ntp), at};
  for (const auto& d : x.dlrr) {
    if (d.ssrc != cfg_.rtcp_ssrc || d.lrr == 0) continue;
    // RFC 3611 section 4.5: the same arithmetic as LSR/DLSR, on our own reference time.
    const std::uint32_t a = ntp_middle(ntp_now());
    const auto units = static_cast<std::int32_t>(a - d.lrr - d.dlrr);
    rtt_ = std::chrono::microseconds(units <= 0 ? 0 : (static_cast<std::int64_t>(units) * 1'000'000) / 65536);
  }
}

bool ReportInterceptor::incoming(MediaItem& item, InterceptorIo&) {
  if (auto* rtp = std::get_if<RtpItem>(&item)) {
    on_rtp(*rtp);
    return true;
  }
  auto& batch = std::get<RtcpBatch>(item);
  for (const auto& p : batch.packets) {
    if (const auto* sr = std::get_if<SenderReport>(&p)) {
      if (auto it = remote_.find(sr->ssrc); it != remote_.end()) {
        it->second.lsr = ntp_middle(sr->ntp);
        it->second.lsr_at = batch.at;
        ++it->second.stats.sender_reports;
      }
      for (const auto& b : sr->reports) on_block(b, batch.at);
    } else if (const auto* rr = std::get_if<ReceiverReport>(&p)) {
      for (const auto& b : rr->reports) on_block(b, batch.at);
    } else if (const auto* xr = std::get_if<ExtendedReport>(&p)) {
      on_xr(*xr, batch.at);
    }
  }
  return true;
}

std::vector<RtcpPacket> ReportInterceptor::build_report(TimePoint now) {
  std::vector<ReportBlock> blocks;
  for (auto& [ssrc, r] : remote_) {
    if (r.stats.packets == 0 || !r.max_seq) continue;
    ReportBlock b;
    b.ssrc = ssrc;
    const std::int64_t expected = *r.max_seq - *r.base_seq + 1;
    const std::int64_t expected_interval = expected - r.expected_prior;
    const std::int64_t received_interval = static_cast<std::int64_t>(r.stats.packets - r.received_prior);
    const std::int64_t lost_interval = expected_interval - received_interval;
    r.expected_prior = expected;
    r.received_prior = r.stats.packets;
    b.fraction_lost =
        (expected_interval <= 0 || lost_interval <= 0)
            ? 0
            : static_cast<std::uint8_t>(std::min<std::int64_t>((lost_interval << 8) / expected_interval, 255));
    b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(r.stats.packets_lost, -0x800000, 0x7fffff));
    b.highest_seq = r.stats.highest_seq;
    b.jitter = r.stats.jitter;
    if (r.lsr_at) {
      b.lsr = r.lsr;
      b.dlsr = units_65536(now - *r.lsr_at);
    }
    blocks.push_back(b);
    if (blocks.size() == 31) break;
  }
  std::vector<RtcpPacket> out;
  Sdes sdes;
  const std::uint64_t ntp = ntp_now();
  for (auto& [ssrc, l] : local_) {
    if (l.stats.packets == 0) continue;
    SenderReport sr;
    sr.ssrc = ssrc;
    sr.ntp = ntp;
    // The RTP time of this instant, from the last packet's timestamp and the time since it went out.
    const double since = std::chrono::duration<double>(now - l.last_sent).count();
    sr.rtp_timestamp = l.last_timestamp + static_cast<std::uint32_t>(std::llround(std::max(since, 0.0) * l.clock_rate));
    sr.packet_count = static_cast<std::uint32_t>(l.stats.packets);
    sr.octet_count = static_cast<std::uint32_t>(l.stats.payload_bytes);
    if (out.empty()) sr.reports = blocks;
    out.emplace_back(std::move(sr));
    sdes.chunks.push_back({ssrc, cfg_.cname});
  }
  const bool receiver_only = out.empty();
  if (receiver_only) {
    if (blocks.empty()) return out;
    out.emplace_back(ReceiverReport{cfg_.rtcp_ssrc, blocks});
    sdes.chunks.push_back({cfg_.rtcp_ssrc, cfg_.cname});
  }
  out.emplace_back(std::move(sdes));
  if (receiver_only) {
    out.emplace_back(ExtendedReport{cfg_.rtcp_ssrc, ntp, {}});
  } else if (!rrtr_.empty()) {
    ExtendedReport x;
    x.ssrc = std::get<SenderReport>(out.front()).ssrc;
    for (const auto& [ssrc, r] : rrtr_) x.dlrr.push_back({ssrc, r.lrr, units_65536(now - r.at)});
    rrtr_.clear();  // each reference time is answered once
    out.emplace_back(std::move(x));
  }
  return out;
}

void ReportInterceptor::tick(InterceptorIo& io) {
  const TimePoint now = io.now();
  if (!next_ || now < *next_) return;
  next_ = now + cfg_.interval;
  auto report = build_report(now);
  if (report.empty()) return;
  RtcpBatch batch;
  batch.at = now;
  batch.packets = std::move(report);
  io.send(std::move(batch));
}

std::optional<SentStats> ReportInterceptor::sent(std::uint32_t ssrc) const {
  auto it = local_.find(ssrc);
  if (it == local_.end()) return std::nullopt;
  return it->second.stats;
}

std::optional<ReceivedStats> ReportInterceptor::received(std::uint32_t ssrc) const {
  auto it = remote_.find(ssrc);
  if (it == remote_.end()) return std::nullopt;
  return it->second.stats;
}

std::optional<RemoteInboundStats> ReportInterceptor::remote_inbound(std::uint32_t ssrc) const {
  auto it = local_.find(ssrc);
  if (it == local_.end()) return std::nullopt;
  return it->second.remote;
}

}  // namespace pontra::rtc
