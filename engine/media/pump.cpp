#include "engine/media/pump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "crypto/primitives.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/timer.hpp"

namespace pontra::media {
namespace {

constexpr std::string_view kPumpTarget = "krv_core::pump";
constexpr std::size_t kMaxPacket = 1100;

double seconds_since(PumpInstant from, PumpInstant now) {
  return std::max(std::chrono::duration<double>(now - from).count(), 0.0);
}

std::uint32_t random_u32() {
  auto bytes = crypto::random_bytes(4);
  std::uint32_t v = 0;
  if (bytes && bytes->size() == 4) std::memcpy(&v, bytes->data(), 4);
  return v;
}

}  // namespace

std::chrono::duration<double> pump_pace(PumpPacing& p, PumpInstant now, double cap, std::size_t bytes) {
  p.rate = cap;
  const double drained = std::max(p.bucket - seconds_since(p.paced_at, now) * p.rate, 0.0);
  p.paced_at = now;
  const double excess = drained - 0.25 * p.rate;
  p.bucket = std::min(drained + 8 * 1.03 * static_cast<double>(bytes), 0.45 * p.rate);
  if (excess <= 0) return std::chrono::duration<double>(0);
  return std::chrono::duration<double>(std::min(excess / p.rate, 0.15));
}

void pump_drain(PumpPacing& p, PumpInstant now) {
  p.bucket = std::min(std::max(p.bucket - seconds_since(p.paced_at, now) * p.rate, 0.0), 0.45 * p.rate);
  p.paced_at = now;
}

std::uint32_t pump_samples(std::optional<PumpInstant>& previous_at, PumpInstant at) {
  double seconds = 0.033;
  if (previous_at) seconds = std::max(std::chrono::duration<double>(at - *previous_at).count(), 0.0);
  previous_at = at;
  const double samples = std::clamp(seconds * 90000.0, 0.0, 4294967295.0);
  return static_cast<std::uint32_t>(samples);
}

MediaPump::MediaPump(std::shared_ptr<VideoShared> s, RtpWriter w, std::uint32_t ssrc, std::uint8_t payload_type,
                     capture::CodecProfile p, PumpInstant now)
    : shared(std::move(s)), write(std::move(w)), profile(p) {
  if (p != capture::CodecProfile::H265Main && p != capture::CodecProfile::Av1Main) {
    rtc::H264RtpPacketizer::Config c;
    c.max_packet_size = kMaxPacket;
    c.payload_type = payload_type;
    c.ssrc = ssrc;
    const std::uint32_t r = random_u32();
    c.first_sequence = static_cast<std::uint16_t>(r);
    c.first_timestamp = random_u32();
    h264.emplace(c);
  }
  pacing.paced_at = now;
}

std::chrono::duration<double> pump_wait(MediaPump& pump, const EncodedFrame& frame, PumpInstant now) {
  const auto bwe = pump.shared->bwe();
  if (!bwe) return std::chrono::duration<double>(0);
  const double cap = bwe->target_cap();
  if (cap <= 0) return std::chrono::duration<double>(0);
  return pump_pace(pump.pacing, now, cap, frame.data.size());
}

void pump_write(MediaPump& pump, const EncodedFrame& frame, const std::function<PumpInstant()>& now) {
  const std::uint32_t samples = pump_samples(pump.previous_at, frame.at);
  pump.shared->tap_send(frame.data, frame.at);
  if (!pump.h264) {
    log::debug(kPumpTarget, "pakietyzacja RTP: {}",
               fmt::format("brak formatu RTP dla {}", capture::codec_profile_label(pump.profile)));
    return;
  }
  auto packets = pump.h264->packetize(frame.data, samples);
  if (!packets) {
    log::debug(kPumpTarget, "pakietyzacja RTP: {}", packets.error().message);
    return;
  }
  std::optional<Error> failed;
  for (const auto& p : *packets)
    if (auto r = pump.write(p); !r) failed = r.error();
  if (failed) {
    log::debug(kPumpTarget, "zapis probki: {}", failed->message);
    return;
  }
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(now() - frame.at).count();
  const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(latency, 0));
  pump.shared->with_stats([&](EncoderStats& s) {
    s.send_latency_us += us;
    ++s.send_count;
  });
}

rt::Awaitable<void> media_pump(rt::BoundedReceiver<EncodedFrame> frames, MediaPump pump,
                               std::function<PumpInstant()> now) {
  while (auto frame = co_await frames.recv()) {
    const auto wait = pump_wait(pump, *frame, now());
    if (wait.count() > 0) {
      co_await rt::sleep_for(std::chrono::duration_cast<rt::Duration>(wait));
      pump_drain(pump.pacing, now());
    }
    pump_write(pump, *frame, now);
  }
}

}  // namespace pontra::media
