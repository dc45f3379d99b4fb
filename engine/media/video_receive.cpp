#include "engine/media/video_receive.hpp"

#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <thread>
#include <utility>

#include "engine/capture/h264_parse.hpp"
#include "engine/capture/openh264_decoder.hpp"
#include "engine/log/log.hpp"
#include "engine/rtc/peer_connection.hpp"

namespace pontra::media {
namespace {

constexpr std::string_view kReceiveTarget = "krv_core::rtc_bridge";

// Forward distance from `from` to `to`, modulo 65536.
std::uint16_t forward(std::uint16_t from, std::uint16_t to) { return static_cast<std::uint16_t>(to - from); }

}  // namespace

// ---- reorder buffer ----------------------------------------------------------------------------------------------

bool RtpReorderBuffer::late(std::uint16_t seq) const {
  return expected_ && static_cast<std::int16_t>(forward(*expected_, seq)) < 0;
}

bool RtpReorderBuffer::push(std::uint16_t seq, Bytes payload, bool marker, rt::TimePoint now,
                            std::vector<ReorderedPayload>& out, std::uint32_t timestamp) {
  if (late(seq)) return false;  // late, or a duplicate of one already delivered
  if (!expected_) expected_ = seq;
  if (seq == *expected_ && pending_.empty()) {
    // In order with nothing waiting, the common case: straight through.
    out.push_back(ReorderedPayload{std::move(payload), marker, 0, timestamp});
    *expected_ = static_cast<std::uint16_t>(seq + 1);
    waiting_since_.reset();
    return true;
  }
  pending_.insert_or_assign(seq, Entry{std::move(payload), marker, timestamp});
  drain(0, now, out);
  if (pending_.size() > kReorderPendingLimit) skip_hole(now, out);
  return true;
}

std::optional<rt::TimePoint> RtpReorderBuffer::deadline() const {
  if (!waiting_since_) return std::nullopt;
  return *waiting_since_ + kReorderWait;
}

void RtpReorderBuffer::expire(rt::TimePoint now, std::vector<ReorderedPayload>& out) {
  if (!expected_ || pending_.empty()) {
    waiting_since_.reset();
    return;
  }
  skip_hole(now, out);
}

void RtpReorderBuffer::reset() {
  expected_.reset();
  pending_.clear();
  waiting_since_.reset();
}

void RtpReorderBuffer::skip_hole(rt::TimePoint now, std::vector<ReorderedPayload>& out) {
  // The nearest waiting packet ahead: the first key at or after `expected`, else the first after the wrap.
  auto it = pending_.lower_bound(*expected_);
  if (it == pending_.end()) it = pending_.begin();
  const std::uint16_t gap = forward(*expected_, it->first);
  *expected_ = static_cast<std::uint16_t>(*expected_ + gap);
  waiting_since_.reset();
  drain(gap, now, out);
}

void RtpReorderBuffer::drain(std::uint16_t gap, rt::TimePoint now, std::vector<ReorderedPayload>& out) {
  for (auto it = pending_.find(*expected_); it != pending_.end(); it = pending_.find(*expected_)) {
    out.push_back(ReorderedPayload{std::move(it->second.payload), it->second.marker, gap, it->second.timestamp});
    pending_.erase(it);
    gap = 0;
    *expected_ = static_cast<std::uint16_t>(*expected_ + 1);
  }
  if (pending_.empty()) {
    waiting_since_.reset();
  } else if (!waiting_since_) {
    waiting_since_ = now;
  }
}

// ---- assembler ---------------------------------------------------------------------------------------------------

bool has_idr_slice(std::span<const std::uint8_t> au) {
  for (auto nal : capture::h264_split_nals(au)) {
    if (!nal.empty() && (nal[0] & 0x1f) == 5) return true;
  }
  return false;
}

void H264Assembler::break_unit() {
  buffer_.clear();
  depacketizer_.reset();
  broken = true;
  need_key = true;
}

void H264Assembler::reset() {
  buffer_.clear();
  depacketizer_.reset();
  broken = false;
  need_key = true;
}

std::optional<Bytes> H264Assembler::push(std::span<const std::uint8_t> payload, bool marker) {
  if (!broken) {
    const std::uint64_t oversized_before = depacketizer_.oversized();
    if (!depacketizer_.push(payload, buffer_)) {
      if (depacketizer_.oversized() != oversized_before) ++oversized;
      break_unit();
    } else if (buffer_.size() > kMaxAccessUnit) {
      ++oversized;
      break_unit();  // no marker in sight: the peer would make us hold ever more
    }
  }
  if (!marker) return std::nullopt;
  Bytes unit;
  unit.swap(buffer_);
  buffer_.reserve(unit.size());  // the next unit is likely of a similar size
  const bool was_broken = std::exchange(broken, false);
  if (was_broken || unit.empty()) return std::nullopt;
  if (!need_key) return unit;
  if (!has_idr_slice(unit)) return std::nullopt;
  need_key = false;
  return unit;
}

// ---- reader rules ------------------------------------------------------------------------------------------------

VideoReceiver::VideoReceiver(std::shared_ptr<FrameSlot> slot, rt::BoundedSender<Bytes> decoder_queue)
    : slot_(std::move(slot)), queue_(std::move(decoder_queue)) {}

void VideoReceiver::restart() {
  reorder_.reset();
  assembler_.reset();
  late_run_ = 0;
  last_timestamp_.reset();
}

std::uint64_t VideoReceiver::micros(std::uint32_t timestamp) {
  if (!last_timestamp_) {
    // The first frame, or the first of a new numbering: the recording's clock goes on one frame later.
    ticks_ = ticks_ == 0 ? timestamp : ticks_ + kRtpFrameStep;
  } else {
    const auto step = static_cast<std::int32_t>(timestamp - *last_timestamp_);
    const auto back = static_cast<std::uint64_t>(-static_cast<std::int64_t>(step));
    ticks_ = step >= 0 ? ticks_ + static_cast<std::uint64_t>(step) : (ticks_ > back ? ticks_ - back : 0);
  }
  last_timestamp_ = timestamp;
  return ticks_ * 100 / 9;
}

bool VideoReceiver::on_packet(std::uint32_t ssrc, std::uint16_t seq, bool marker, Bytes payload, rt::TimePoint now,
                              std::uint32_t timestamp) {
  slot_->packets_received.fetch_add(1, std::memory_order_relaxed);
  slot_->bytes_received.fetch_add(payload.size(), std::memory_order_relaxed);
  // A new stream: its numbering has nothing to do with the old one's.
  if (ssrc_ != 0 && ssrc != ssrc_) restart();
  ssrc_ = ssrc;
  items_.clear();
  if (reorder_.late(seq)) {
    // A run of late packets means the sender jumped back in its numbering (a restart, not reordering): waiting
    // for the old numbers to come round again would freeze the picture. The packet then starts the new numbering.
    if (++late_run_ < kReorderLateRestart) return true;
    restart();
  }
  late_run_ = 0;
  reorder_.push(seq, std::move(payload), marker, now, items_, timestamp);
  return deliver(items_);
}

bool VideoReceiver::on_deadline(rt::TimePoint now) {
  items_.clear();
  reorder_.expire(now, items_);
  return deliver(items_);
}

bool VideoReceiver::deliver(std::vector<ReorderedPayload>& items) {
  FrameSlot& s = *slot_;
  for (auto& item : items) {
    if (item.gap != 0) {
      s.packets_lost.fetch_add(item.gap, std::memory_order_relaxed);
      assembler_.break_unit();
    }
    if (s.keyframe_wanted.exchange(false)) assembler_.need_key = true;
    auto unit = assembler_.push(item.payload, item.marker);
    if (!unit) continue;
    s.frames_received.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t ts_us = micros(item.timestamp);
    if (s.recording()) {
      const bool key = has_idr_slice(*unit);
      s.put_encoded(encoded_frame(key, ts_us, *unit), key);
    }
    if (s.queued.load() > kDecoderQueue - 1) {
      s.frames_dropped.fetch_add(1, std::memory_order_relaxed);
      assembler_.need_key = true;
      continue;
    }
    s.queued.fetch_add(1);
    auto sent = queue_.try_send(std::move(*unit));
    if (sent.status == rt::SendStatus::full) {
      s.queued.fetch_sub(1);
      s.frames_dropped.fetch_add(1, std::memory_order_relaxed);
      assembler_.need_key = true;
    } else if (sent.status == rt::SendStatus::closed) {
      s.queued.fetch_sub(1);
      return false;
    }
  }
  return true;
}

std::optional<std::uint32_t> VideoReceiver::pli_due(rt::TimePoint now) {
  const bool recording_waits = slot_ && slot_->encoded_wants_key();
  if (!(assembler_.need_key || recording_waits) || ssrc_ == 0) return std::nullopt;
  if (last_pli_ && (now < *last_pli_ || now - *last_pli_ < kPliInterval)) return std::nullopt;
  last_pli_ = now;
  return ssrc_;
}

// ---- decoder thread ----------------------------------------------------------------------------------------------

Bytes picture_frame(FrameSlot& slot, const capture::DecodedPicture& p) {
  Bytes out = slot.spare();
  video_frame_into(out, p.width, p.height, PlaneView{p.y, p.y_stride}, PlaneView{p.u, p.uv_stride},
                   PlaneView{p.v, p.uv_stride});
  return out;
}

void rtc_bridge_decoder_thread(rt::BoundedReceiver<Bytes> queue, std::shared_ptr<FrameSlot> slot,
                               capture::LibrarySource source) {
  std::optional<capture::OpenH264Library> library;
  if (source) library = source();
  Result<std::unique_ptr<capture::OpenH264Decoder>> decoder = fail(std::string("no library"));
  if (library) decoder = capture::OpenH264Decoder::create(std::move(*library));
  if (!decoder) {
    log::warn(kReceiveTarget, "most: brak dekodera OpenH264");
    return;  // the queue goes with this thread; the reader sees it closed
  }
  for (;;) {
    auto unit = queue.recv_for(std::chrono::seconds(1));
    if (!unit) {
      if (queue.closed()) return;
      continue;
    }
    slot->queued.fetch_sub(1);
    const auto t0 = std::chrono::steady_clock::now();
    auto decoded = (*decoder)->decode(*unit);
    if (!decoded) {
      log::debug(kReceiveTarget, "most: dekoder: {}", decoded.error().message);
      slot->keyframe_wanted.store(true);
      continue;
    }
    if (!*decoded) continue;
    const capture::DecodedPicture& pic = **decoded;
    Bytes frame = picture_frame(*slot, pic);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    slot->decode_time_us.fetch_add(static_cast<std::uint64_t>(us), std::memory_order_relaxed);
    slot->frames_decoded.fetch_add(1, std::memory_order_relaxed);
    slot->last_size.store((static_cast<std::uint64_t>(pic.width) << 32) | pic.height, std::memory_order_relaxed);
    slot->put(std::move(frame));
  }
}

// ---- reader on the strand ----------------------------------------------------------------------------------------

namespace {

// Lives in the track's RTP handler; its timer holds it only weakly.
class VideoReader : public std::enable_shared_from_this<VideoReader> {
 public:
  VideoReader(const rt::Executor& strand, std::weak_ptr<rtc::RemoteMediaTrack> track, std::shared_ptr<FrameSlot> slot,
              rt::BoundedSender<Bytes> queue)
      : track_(std::move(track)), receiver_(std::move(slot), std::move(queue)), timer_(strand) {}
  ~VideoReader() { timer_.cancel(); }

  void packet(rtc::ReceivedRtp p) {
    if (ended_) return;
    const auto now = rt::SteadyClock::now();
    if (!receiver_.on_packet(p.ssrc, p.sequence, p.marker, std::move(p.payload), now, p.timestamp)) return end();
    after_round(now);
  }

 private:
  void deadline() {
    if (ended_) return;
    const auto now = rt::SteadyClock::now();
    if (!receiver_.on_deadline(now)) return end();
    after_round(now);
  }

  void after_round(rt::TimePoint now) {
    // For the stream's own SSRC; a failed write is retried after the interval at the earliest.
    if (receiver_.pli_due(now)) {
      if (auto track = track_.lock()) (void)track->send_pli(0);
    }
    arm();
  }

  void arm() {
    const auto when = receiver_.deadline();
    if (when == armed_) return;
    armed_ = when;
    timer_.cancel();
    if (!when) return;
    timer_.expires_at(*when);
    timer_.async_wait([weak = weak_from_this(), when](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->armed_ != when) return;
      self->armed_.reset();
      self->deadline();
    });
  }

  // The decoder thread is gone: the reader stops, dropping the queue.
  void end() {
    ended_ = true;
    timer_.cancel();
    receiver_ = VideoReceiver(nullptr, {});
  }

  std::weak_ptr<rtc::RemoteMediaTrack> track_;
  VideoReceiver receiver_;
  boost::asio::steady_timer timer_;
  std::optional<rt::TimePoint> armed_;
  bool ended_ = false;
};

}  // namespace

void rtc_bridge_video_reader(const rt::Executor& strand, std::shared_ptr<rtc::RemoteMediaTrack> track,
                             std::shared_ptr<FrameSlot> slot, capture::LibrarySource source) {
  auto [tx, rx] = rt::BoundedChannel<Bytes>(kDecoderQueue);
  std::thread([rx = std::move(rx), slot, source = std::move(source)]() mutable {
    rtc_bridge_decoder_thread(std::move(rx), std::move(slot), std::move(source));
  }).detach();
  auto reader = std::make_shared<VideoReader>(strand, track, std::move(slot), std::move(tx));
  track->on_rtp([reader](rtc::ReceivedRtp p) { reader->packet(std::move(p)); });
}

}  // namespace pontra::media
