#include "engine/media/audio_track.hpp"

#include <bit>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rtc/rtp_packet.hpp"

namespace pontra::media {
namespace {

constexpr std::string_view kAudioTrackTarget = "krv_core::audio";

}  // namespace

RtpClock::RtpClock(AudioInstant s, std::uint32_t ssrc)
    : start(s), timestamp_base(std::rotl(ssrc, 13)), sequence(static_cast<std::uint16_t>(timestamp_base & 0xffff)) {}

std::uint16_t RtpClock::next_sequence() {
  std::lock_guard lock(mu);
  return ++sequence;
}

rtc::LocalMediaTrackInit audio_track_init(std::uint32_t ssrc) {
  return {rtc::SectionKind::audio, "krv-audio", "audio", ssrc};
}

AudioTrack audio_track_create(const rt::Executor& strand, std::shared_ptr<rtc::LocalMediaTrack> track,
                              std::uint8_t payload_type) {
  const std::uint32_t ssrc = track->ssrc();
  RtpWriter write = [track = std::move(track)](rtc::Packet p) { return track->write_rtp(p); };
  return audio_track_create(strand, std::move(write), payload_type, ssrc, std::chrono::steady_clock::now());
}

AudioTrack audio_track_create(const rt::Executor& strand, RtpWriter write, std::uint8_t payload_type,
                              std::uint32_t ssrc, AudioInstant start) {
  return AudioTrack{std::make_shared<const rt::Executor>(strand), std::move(write),
                    std::make_shared<RtpClock>(start, ssrc), ssrc, payload_type};
}

std::vector<std::uint8_t> audio_rtp_packet(const EncodedAudio& audio, std::uint16_t sequence, std::uint32_t ssrc,
                                           std::uint8_t payload_type) {
  rtc::RtpPacket p;
  p.marker = audio.marker;
  p.payload_type = payload_type;
  p.sequence = sequence;
  p.timestamp = audio.rtp_timestamp;
  p.ssrc = ssrc;
  p.payload = audio.payload;
  return rtc::write_rtp(p);
}

rt::Awaitable<void> audio_rtp_writer(rt::BoundedReceiver<EncodedAudio> packets, AudioTrack track) {
  for (;;) {
    auto next = co_await packets.recv();
    if (!next) co_return;
    const auto wire = audio_rtp_packet(*next, track.clock->next_sequence(), track.ssrc, track.payload_type);
    if (auto r = track.write(wire); !r) log::debug(kAudioTrackTarget, "dzwiek: zapis RTP: {}", r.error().message);
  }
}

}  // namespace pontra::media
