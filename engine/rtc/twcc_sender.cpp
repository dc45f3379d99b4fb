#include "engine/rtc/twcc_sender.hpp"

namespace pontra::rtc {
namespace {

std::int64_t micros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool TwccSequencer::outgoing(MediaItem& item, InterceptorIo&) {
  auto* rtp = std::get_if<RtpItem>(&item);
  if (rtp == nullptr) return true;
  auto it = ids_.find(rtp->packet.ssrc);
  if (it != ids_.end()) rtp->packet.set_extension(it->second, tw_seq_extension(next_++));
  return true;
}

void TwccSequencer::bind_local(const StreamInfo& info) {
  if (!info.transport_cc) return;
  if (auto id = info.extmap.id_of(kExtTransportCc)) ids_[info.ssrc] = *id;
}

CongestionControl::CongestionControl(Config config) : cfg_(std::move(config)) {
  if (cfg_.target_cap) announced_cap_ = cfg_.target_cap();
}

void CongestionControl::bind_local(const StreamInfo& info) {
  if (!info.transport_cc) return;
  if (auto id = info.extmap.id_of(kExtTransportCc)) ids_[info.ssrc] = *id;
}

bool CongestionControl::outgoing(MediaItem& item, InterceptorIo& io) {
  auto* rtp = std::get_if<RtpItem>(&item);
  if (rtp == nullptr) return true;
  auto it = ids_.find(rtp->packet.ssrc);
  if (it == ids_.end()) return true;
  if (auto tw = read_tw_seq(rtp->packet, it->second))
    record(io.now(), *tw, rtp_wire_size(rtp->packet), rtp->packet.ssrc, rtp->packet.sequence);
  return true;
}

void CongestionControl::trim(TimePoint now) {
  while (!history_.empty() && now - history_.front().at > cfg_.history) {
    history_.pop_front();
    ++first_;
  }
}

void CongestionControl::record(TimePoint sent_at, std::uint16_t tw_seq, std::uint64_t size, std::uint32_t ssrc,
                               std::uint16_t rtp_seq) {
  const std::int64_t seq = unwrap16(last_, tw_seq);
  trim(sent_at);
  if (history_.empty()) {
    first_ = seq;
  } else if (seq < first_ + static_cast<std::int64_t>(history_.size())) {
    return;  // a number already recorded: not ours to overwrite
  } else {
    // Numbers that never passed this position (dropped above it) stay as holes that resolve to nothing.
    while (first_ + static_cast<std::int64_t>(history_.size()) < seq) history_.push_back(Sent{TimePoint{}, 0, 0, 0});
  }
  history_.push_back(Sent{sent_at, size, ssrc, rtp_seq});
  if (!last_ || seq > *last_) last_ = seq;
}

std::vector<PacketResult> CongestionControl::resolve(const TransportFeedback& fb, TimePoint now) {
  std::vector<PacketResult> out;
  trim(now);
  // The reference time is a 24-bit count of 64 ms that wraps; follow it across the wrap.
  std::int64_t ref = fb.reference_time;
  if (last_reference_) {
    auto diff = (ref - *last_reference_) & 0xffffff;
    if (diff >= 0x800000) diff -= 0x1000000;
    ref = *last_reference_ + diff;
  }
  last_reference_ = ref;
  std::int64_t remote_us = ref * 64000;
  std::optional<std::int64_t> newest_remote;
  std::vector<std::optional<std::int64_t>> remote_arrivals;
  remote_arrivals.reserve(fb.packets.size());
  for (const auto& st : fb.packets) {
    if (st.received) {
      remote_us += static_cast<std::int64_t>(st.delta) * 250;
      remote_arrivals.emplace_back(remote_us);
      if (!newest_remote || remote_us > *newest_remote) newest_remote = remote_us;
    } else {
      remote_arrivals.emplace_back(std::nullopt);
    }
  }
  if (!remote_offset_us_ && newest_remote) remote_offset_us_ = micros(now) - *newest_remote;
  const std::int64_t base = unwrap16(last_, fb.base_seq);
  for (std::size_t i = 0; i < fb.packets.size(); ++i) {
    const std::int64_t seq = base + static_cast<std::int64_t>(i);
    const std::int64_t idx = seq - first_;
    if (idx < 0 || idx >= static_cast<std::int64_t>(history_.size())) continue;
    const Sent& s = history_[static_cast<std::size_t>(idx)];
    if (s.at == TimePoint{}) continue;
    PacketResult r;
    r.sent_at = s.at;
    r.size_bytes = s.size;
    r.ssrc = s.ssrc;
    r.rtp_seq = s.rtp_seq;
    r.tw_seq = static_cast<std::uint16_t>(seq);
    r.has_tw_seq = true;
    r.received = fb.packets[i].received;
    if (r.received && remote_offset_us_)
      r.arrival = TimePoint(std::chrono::microseconds(*remote_arrivals[i] + *remote_offset_us_));
    out.push_back(r);
  }
  return out;
}

bool CongestionControl::incoming(MediaItem& item, InterceptorIo&) {
  auto* batch = std::get_if<RtcpBatch>(&item);
  if (batch == nullptr) return true;
  for (const auto& p : batch->packets) {
    const auto* fb = std::get_if<TransportFeedback>(&p);
    if (fb == nullptr) continue;
    ++feedback_received_;
    auto results = resolve(*fb, batch->at);
    if (results.empty()) continue;
    if (cfg_.on_feedback) cfg_.on_feedback(batch->at, results);
    if (cfg_.target_cap) {
      const double cap = cfg_.target_cap();
      if (!announced_cap_ || *announced_cap_ != cap) {
        announced_cap_ = cap;
        batch->set_attribute(RtcpAttr::target_cap, cap);
      }
    }
  }
  return true;
}

}  // namespace pontra::rtc
