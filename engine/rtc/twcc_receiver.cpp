#include "engine/rtc/twcc_receiver.hpp"

#include <cmath>

namespace pontra::rtc {
namespace {

constexpr std::int64_t kTickUs = 250;         // delta unit
constexpr std::int64_t kReferenceUs = 64000;  // reference time unit
// A feedback reports at most this many numbers behind the newest; an older hole is not worth a huge packet.
constexpr std::int64_t kMaxSpan = 0x7fff;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

std::int32_t signed24(std::int64_t v) {
  auto x = static_cast<std::int32_t>(v & 0xffffff);
  return x >= 0x800000 ? x - 0x1000000 : x;
}

}  // namespace

std::vector<TransportFeedback> build_transport_feedback(const std::vector<TwccArrival>& arrivals,
                                                        std::int64_t first_seq, std::uint32_t sender_ssrc,
                                                        std::uint32_t media_ssrc, std::uint8_t& fb_count,
                                                        std::size_t max_bytes) {
  std::vector<TransportFeedback> out;
  if (arrivals.empty()) return out;
  const std::int64_t last = arrivals.back().seq;
  std::size_t i = 0;
  while (i < arrivals.size() && arrivals[i].seq < first_seq) ++i;
  std::int64_t seq = first_seq;
  while (seq <= last && i < arrivals.size()) {
    TransportFeedback fb;
    fb.sender_ssrc = sender_ssrc;
    fb.media_ssrc = media_ssrc;
    fb.base_seq = static_cast<std::uint16_t>(seq);
    fb.fb_count = fb_count++;
    const std::int64_t ref = floor_div(arrivals[i].at_us, kReferenceUs);
    fb.reference_time = signed24(ref);
    std::int64_t prev_us = ref * kReferenceUs;
    std::size_t delta_bytes = 0;
    while (seq <= last) {
      TransportFeedback::Status st;
      if (i < arrivals.size() && arrivals[i].seq == seq) {
        const auto d = static_cast<std::int64_t>(
            std::llround(static_cast<double>(arrivals[i].at_us - prev_us) / static_cast<double>(kTickUs)));
        if (d < -32768 || d > 32767) break;  // goes into the next packet with a reference of its own
        st.received = true;
        st.delta = static_cast<std::int32_t>(d);
        delta_bytes += (d >= 0 && d <= 255) ? 1 : 2;
        // Accumulate the rounded deltas so that rounding errors do not add up.
        prev_us += d * kTickUs;
        ++i;
      }
      fb.packets.push_back(st);
      ++seq;
      // 20 bytes of header and fixed fields, at worst one 2-byte chunk per 7 statuses, the deltas.
      const std::size_t size = 20 + 2 * ((fb.packets.size() + 6) / 7) + delta_bytes;
      if (size >= max_bytes || fb.packets.size() >= 0xffff) break;
    }
    out.push_back(std::move(fb));
  }
  return out;
}

void TwccReceiver::bind_remote(const StreamInfo& info) {
  if (!info.transport_cc) return;
  if (auto id = info.extmap.id_of(kExtTransportCc)) ids_[info.ssrc] = *id;
}

bool TwccReceiver::incoming(MediaItem& item, InterceptorIo&) {
  auto* rtp = std::get_if<RtpItem>(&item);
  if (rtp == nullptr) return true;
  auto it = ids_.find(rtp->packet.ssrc);
  if (it == ids_.end()) return true;
  auto tw = read_tw_seq(rtp->packet, it->second);
  if (!tw) return true;
  const std::int64_t seq = unwrap16(last_seq_, *tw);
  if (!last_seq_ || seq > *last_seq_) last_seq_ = seq;
  if (next_report_ && seq < *next_report_) {
    ++late_;  // its number went out as lost already
    return true;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(rtp->at.time_since_epoch()).count();
  arrivals_.emplace(seq, us);
  media_ssrc_ = rtp->packet.ssrc;
  if (!next_) next_ = rtp->at + cfg_.interval;
  return true;
}

void TwccReceiver::tick(InterceptorIo& io) {
  const TimePoint now = io.now();
  if (!next_ || now < *next_) return;
  if (arrivals_.empty()) {
    next_.reset();  // idle until the next packet
    return;
  }
  const std::int64_t last = arrivals_.rbegin()->first;
  std::int64_t first = next_report_ ? *next_report_ : arrivals_.begin()->first;
  if (last - first > kMaxSpan) first = last - kMaxSpan;
  std::vector<TwccArrival> list;
  list.reserve(arrivals_.size());
  for (const auto& [seq, at] : arrivals_)
    if (seq >= first) list.push_back({seq, at});
  for (auto& fb : build_transport_feedback(list, first, cfg_.sender_ssrc, media_ssrc_, fb_count_)) {
    RtcpBatch batch;
    batch.at = now;
    batch.packets.emplace_back(std::move(fb));
    ++feedback_sent_;
    io.send(std::move(batch));
  }
  next_report_ = last + 1;
  arrivals_.clear();
  next_ = now + cfg_.interval;
}

}  // namespace pontra::rtc
