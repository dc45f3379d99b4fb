#include "engine/rtc/rtp_nack.hpp"

namespace pontra::rtc {

void NackGenerator::bind_remote(const StreamInfo& info) {
  if (info.nack) streams_.try_emplace(info.ssrc);
}

bool NackGenerator::incoming(MediaItem& item, InterceptorIo&) {
  auto* rtp = std::get_if<RtpItem>(&item);
  if (rtp == nullptr) return true;
  auto it = streams_.find(rtp->packet.ssrc);
  if (it == streams_.end()) return true;
  Stream& s = it->second;
  const std::int64_t seq = unwrap16(s.highest, rtp->packet.sequence);
  if (!s.highest) {
    s.highest = seq;
  } else if (seq > *s.highest) {
    const std::int64_t gap = seq - *s.highest - 1;
    if (gap > static_cast<std::int64_t>(cfg_.max_holes)) {
      // A jump this large is a restarted stream rather than loss worth repairing.
      s.holes.clear();
    } else {
      for (std::int64_t k = *s.highest + 1; k < seq; ++k) s.holes.emplace(k, Hole{rtp->at, std::nullopt, 0});
      while (s.holes.size() > cfg_.max_holes) s.holes.erase(s.holes.begin());
      if (gap > 0 && !next_) next_ = rtp->at + cfg_.interval;
    }
    s.highest = seq;
  } else if (s.holes.erase(seq) > 0) {
    ++s.counters.recovered;
  }
  return true;
}

void NackGenerator::tick(InterceptorIo& io) {
  const TimePoint now = io.now();
  if (!next_ || now < *next_) return;
  bool any = false;
  for (auto& [ssrc, s] : streams_) {
    Nack nack;
    nack.sender_ssrc = cfg_.sender_ssrc;
    nack.media_ssrc = ssrc;
    for (auto h = s.holes.begin(); h != s.holes.end();) {
      if (now - h->second.seen > cfg_.give_up || h->second.tries >= cfg_.max_tries) {
        h = s.holes.erase(h);
        continue;
      }
      if (!h->second.asked || now - *h->second.asked >= cfg_.retry) {
        nack.lost.push_back(static_cast<std::uint16_t>(h->first));
        h->second.asked = now;
        ++h->second.tries;
      }
      ++h;
    }
    any = any || !s.holes.empty();
    if (nack.lost.empty()) continue;
    ++s.counters.nack_packets;
    s.counters.nacked_seqs += nack.lost.size();
    RtcpBatch batch;
    batch.at = now;
    batch.packets.emplace_back(std::move(nack));
    io.send(std::move(batch));
  }
  next_ = any ? std::optional<TimePoint>(now + cfg_.interval) : std::nullopt;
}

std::optional<TimePoint> NackGenerator::next_tick() const { return next_; }

NackGenerator::Counters NackGenerator::counters(std::uint32_t ssrc) const {
  auto it = streams_.find(ssrc);
  return it == streams_.end() ? Counters{} : it->second.counters;
}

void NackResponder::bind_local(const StreamInfo& info) {
  if (!info.nack || cfg_.history == 0) return;
  streams_[info.ssrc].ring.assign(cfg_.history, std::nullopt);
}

bool NackResponder::outgoing(MediaItem& item, InterceptorIo&) {
  auto* rtp = std::get_if<RtpItem>(&item);
  if (rtp == nullptr) return true;
  auto it = streams_.find(rtp->packet.ssrc);
  if (it != streams_.end()) it->second.ring[rtp->packet.sequence % it->second.ring.size()] = rtp->packet;
  return true;
}

bool NackResponder::incoming(MediaItem& item, InterceptorIo& io) {
  auto* batch = std::get_if<RtcpBatch>(&item);
  if (batch == nullptr) return true;
  for (const auto& p : batch->packets) {
    const auto* nack = std::get_if<Nack>(&p);
    if (nack == nullptr) continue;
    auto it = streams_.find(nack->media_ssrc);
    if (it == streams_.end()) continue;
    Stream& s = it->second;
    ++s.counters.nack_received;
    for (std::uint16_t seq : nack->lost) {
      const auto& slot = s.ring[seq % s.ring.size()];
      if (!slot || slot->sequence != seq) {
        ++s.counters.missing;
        continue;
      }
      ++s.counters.retransmitted;
      io.send(RtpItem{*slot, io.now()});
    }
  }
  return true;
}

NackResponder::Counters NackResponder::counters(std::uint32_t ssrc) const {
  auto it = streams_.find(ssrc);
  return it == streams_.end() ? Counters{} : it->second.counters;
}

}  // namespace pontra::rtc
