// The stack's interceptors fed directly with built packets: NACK holes and their timing, report arithmetic, the
// receiver's transport-wide feedback and the pacer's token bucket.

#include <gtest/gtest.h>

#include "engine/rtc/pacer.hpp"
#include "engine/rtc/rtcp_reports.hpp"
#include "engine/rtc/rtp_nack.hpp"
#include "engine/rtc/twcc_receiver.hpp"

namespace pontra::rtc {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSsrc = 0xabc;

// Collects what an interceptor sends and gives it the clock's time.
class FakeIo final : public InterceptorIo {
 public:
  explicit FakeIo(util::ManualClock& c) : clock_(c) {}
  TimePoint now() const override { return clock_.now(); }
  void send(MediaItem item) override { sent.push_back(std::move(item)); }

  // The NACKed sequence numbers of what was sent since the last call.
  std::vector<std::uint16_t> take_nacked() {
    std::vector<std::uint16_t> out;
    for (auto& item : sent)
      for (auto& p : std::get<RtcpBatch>(item).packets) {
        const auto& n = std::get<Nack>(p);
        EXPECT_EQ(n.media_ssrc, kSsrc);
        out.insert(out.end(), n.lost.begin(), n.lost.end());
      }
    sent.clear();
    return out;
  }

  std::vector<MediaItem> sent;

 private:
  util::ManualClock& clock_;
};

MediaItem rtp(std::uint16_t seq, TimePoint at, std::uint32_t ts = 0, std::optional<std::uint16_t> tw = {}) {
  RtpPacket p;
  p.ssrc = kSsrc;
  p.sequence = seq;
  p.timestamp = ts;
  p.payload = {1, 2, 3};
  if (tw) p.set_extension(5, tw_seq_extension(*tw));
  return RtpItem{std::move(p), at};
}

StreamInfo stream(std::uint32_t clock_rate = 90000) {
  StreamInfo s;
  s.ssrc = kSsrc;
  s.clock_rate = clock_rate;
  s.nack = true;
  s.transport_cc = true;
  s.extmap.add(5, kExtTransportCc);
  return s;
}

TEST(NackGenerator, AsksForHolesAcrossTheWrapAndRetries) {
  util::ManualClock clock;
  FakeIo io(clock);
  NackGenerator gen({.sender_ssrc = 0});
  gen.bind_remote(stream());
  for (std::uint16_t s : {65533, 65534, 1, 2}) {
    MediaItem item = rtp(s, clock.now());
    EXPECT_TRUE(gen.incoming(item, io));
  }
  gen.tick(io);  // too early: holes are looked at one interval after they appear
  EXPECT_TRUE(io.sent.empty());
  clock.advance(20ms);
  gen.tick(io);
  EXPECT_EQ(io.take_nacked(), (std::vector<std::uint16_t>{65535, 0}));
  // 0 arrives; 65535 is asked for again once the retry time has passed, not before.
  MediaItem late = rtp(0, clock.now());
  gen.incoming(late, io);
  clock.advance(20ms);
  gen.tick(io);
  EXPECT_TRUE(io.take_nacked().empty());
  clock.advance(80ms);
  gen.tick(io);
  EXPECT_EQ(io.take_nacked(), (std::vector<std::uint16_t>{65535}));
  EXPECT_EQ(gen.counters(kSsrc).recovered, 1u);
  // It gives up after its time limit.
  for (int i = 0; i < 20; ++i) {
    clock.advance(100ms);
    gen.tick(io);
  }
  EXPECT_LE(gen.counters(kSsrc).nacked_seqs, 2u + 10u);
  EXPECT_EQ(gen.next_tick(), std::nullopt);
}

TEST(NackGenerator, IgnoresStreamsWithoutNackAndHugeJumps) {
  util::ManualClock clock;
  FakeIo io(clock);
  NackGenerator gen({});
  StreamInfo s = stream();
  gen.bind_remote(s);
  s.ssrc = 77;
  s.nack = false;
  gen.bind_remote(s);
  for (std::uint16_t seq : {10, 5000}) {  // a jump past 1000 numbers is a restart, not loss
    MediaItem item = rtp(seq, clock.now());
    gen.incoming(item, io);
  }
  MediaItem other = rtp(1, clock.now());
  std::get<RtpItem>(other).packet.ssrc = 77;
  gen.incoming(other, io);
  std::get<RtpItem>(other).packet.sequence = 9;
  gen.incoming(other, io);
  clock.advance(50ms);
  gen.tick(io);
  EXPECT_TRUE(io.sent.empty());
}

TEST(NackResponder, ResendsTheOriginalFromHistory) {
  util::ManualClock clock;
  FakeIo io(clock);
  NackResponder resp({.history = 4});
  resp.bind_local(stream());
  for (std::uint16_t s = 0; s < 6; ++s) {
    MediaItem item = rtp(s, clock.now(), 1000u + s);
    EXPECT_TRUE(resp.outgoing(item, io));
  }
  MediaItem nack = RtcpBatch{{Nack{1, kSsrc, {1, 4, 5, 9}}, Nack{1, 999, {4}}}, clock.now(), {}};
  EXPECT_TRUE(resp.incoming(nack, io));
  // 1 was pushed out of the 4-packet history and 9 was never sent; the other SSRC is not ours.
  ASSERT_EQ(io.sent.size(), 2u);
  EXPECT_EQ(std::get<RtpItem>(io.sent[0]).packet.sequence, 4);
  EXPECT_EQ(std::get<RtpItem>(io.sent[0]).packet.timestamp, 1004u);
  EXPECT_EQ(std::get<RtpItem>(io.sent[1]).packet.sequence, 5);
  const auto c = resp.counters(kSsrc);
  EXPECT_EQ(c.nack_received, 1u);
  EXPECT_EQ(c.retransmitted, 2u);
  EXPECT_EQ(c.missing, 2u);
}

TEST(Reports, FractionLostPerIntervalAndJitter) {
  util::ManualClock clock;
  FakeIo io(clock);
  ReportInterceptor rep({&clock, 0x42, "cname", 1000ms});
  rep.bind_remote(stream(8000));
  // 100 numbers, every tenth missing; one packet per 10 ms with timestamps that match: no jitter.
  for (std::uint16_t s = 0; s < 100; ++s) {
    if (s % 10 != 5) {
      MediaItem item = rtp(s, clock.now(), 80u * s);
      rep.incoming(item, io);
    }
    clock.advance(10ms);
  }
  auto report = rep.build_report(clock.now());
  ASSERT_EQ(report.size(), 3u);  // RR, SDES and the extended report with our reference time
  EXPECT_TRUE(std::get<ExtendedReport>(report[2]).rrtr_ntp);
  const auto& rr = std::get<ReceiverReport>(report[0]);
  EXPECT_EQ(rr.ssrc, 0x42u);
  ASSERT_EQ(rr.reports.size(), 1u);
  EXPECT_EQ(rr.reports[0].fraction_lost, 25);  // 10 of 100 is 25.6/256, rounded down
  EXPECT_EQ(rr.reports[0].cumulative_lost, 10);
  EXPECT_EQ(rr.reports[0].highest_seq, 99u);
  EXPECT_EQ(rr.reports[0].jitter, 0u);
  EXPECT_EQ(rr.reports[0].lsr, 0u);
  EXPECT_EQ(std::get<Sdes>(report[1]).chunks.at(0).cname, "cname");
  // The next interval lost nothing, so its fraction is 0 while the cumulative count stays.
  for (std::uint16_t s = 100; s < 110; ++s) {
    MediaItem item = rtp(s, clock.now(), 80u * s + (s % 2) * 40);  // ±5 ms of jitter
    rep.incoming(item, io);
    clock.advance(10ms);
  }
  const auto report2 = rep.build_report(clock.now());
  const auto& rr2 = std::get<ReceiverReport>(report2.at(0)).reports.at(0);
  EXPECT_EQ(rr2.fraction_lost, 0);
  EXPECT_EQ(rr2.cumulative_lost, 10);
  EXPECT_GT(rr2.jitter, 0u);
  EXPECT_LT(rr2.jitter, 40u);
}

TEST(Reports, SenderReportStampsTheReportInstant) {
  util::ManualClock clock;
  FakeIo io(clock);
  ReportInterceptor rep({&clock, 0x42, "c", 1000ms});
  rep.bind_local(stream(90000));
  EXPECT_TRUE(rep.build_report(clock.now()).empty());  // nothing sent, nothing received: nothing to say
  MediaItem item = rtp(1, clock.now(), 5000);
  rep.outgoing(item, io);
  clock.advance(100ms);
  const auto report = rep.build_report(clock.now());
  const auto& sr = std::get<SenderReport>(report.at(0));
  EXPECT_EQ(sr.rtp_timestamp, 5000u + 9000u);  // 100 ms at 90 kHz after the last packet
  EXPECT_EQ(sr.packet_count, 1u);
  EXPECT_EQ(sr.octet_count, 3u);
  const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall().time_since_epoch()).count();
  EXPECT_EQ(sr.ntp, ntp_from_unix_ns(wall_ns));
  // A receiver report naming that SR 30 ms after it, held 10 ms by the peer: 40 ms minus the hold is 30 ms.
  clock.advance(40ms);
  MediaItem rr =
      RtcpBatch{{ReceiverReport{9, {ReportBlock{kSsrc, 0, 0, 1, 0, ntp_middle(sr.ntp), 655}}}}, clock.now(), {}};
  rep.incoming(rr, io);
  const auto in = rep.remote_inbound(kSsrc);
  ASSERT_TRUE(in && in->round_trip_time);
  EXPECT_NEAR(static_cast<double>(in->round_trip_time->count()), 30000.0, 100.0);
  EXPECT_EQ(in->round_trip_time_measurements, 1u);
}

// A receiver that sends no stream never gets an SR to answer: it stamps its reports with a reference time, the
// sender answers it once in a DLRR block, and the receiver reads the round trip from that.
TEST(Reports, ReceiverWithoutStreamsMeasuresTheRoundTripThroughExtendedReports) {
  util::ManualClock clock;
  FakeIo io(clock);
  ReportInterceptor viewer({&clock, 0x42, "v", 1000ms});
  ReportInterceptor host({&clock, 0x77, "h", 1000ms});
  viewer.bind_remote(stream(90000));
  host.bind_local(stream(90000));
  MediaItem sent = rtp(1, clock.now(), 5000);
  host.outgoing(sent, io);
  MediaItem got = rtp(1, clock.now(), 5000);
  viewer.incoming(got, io);

  const auto rr = viewer.build_report(clock.now());
  ASSERT_EQ(rr.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<ReceiverReport>(rr[0]));
  const auto& xr = std::get<ExtendedReport>(rr[2]);
  EXPECT_EQ(xr.ssrc, 0x42u);
  ASSERT_TRUE(xr.rrtr_ntp);
  EXPECT_TRUE(xr.dlrr.empty());

  // 15 ms out, held 10 ms by the host, 15 ms back: the round trip is 30 ms.
  clock.advance(15ms);
  MediaItem to_host = RtcpBatch{rr, clock.now(), {}};
  host.incoming(to_host, io);
  clock.advance(10ms);
  const auto answer = host.build_report(clock.now());
  ASSERT_EQ(answer.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<SenderReport>(answer[0]));
  const auto& dlrr = std::get<ExtendedReport>(answer[2]);
  EXPECT_EQ(dlrr.ssrc, kSsrc);
  EXPECT_FALSE(dlrr.rrtr_ntp);
  ASSERT_EQ(dlrr.dlrr.size(), 1u);
  EXPECT_EQ(dlrr.dlrr[0].ssrc, 0x42u);
  EXPECT_EQ(dlrr.dlrr[0].lrr, ntp_middle(*xr.rrtr_ntp));
  EXPECT_EQ(dlrr.dlrr[0].dlrr, 655u);  // 10 ms in 1/65536 s
  // A reference time is answered once: the next report without a new one carries no DLRR.
  EXPECT_EQ(host.build_report(clock.now()).size(), 2u);

  clock.advance(15ms);
  EXPECT_FALSE(viewer.round_trip_time());
  MediaItem to_viewer = RtcpBatch{answer, clock.now(), {}};
  viewer.incoming(to_viewer, io);
  ASSERT_TRUE(viewer.round_trip_time());
  EXPECT_NEAR(static_cast<double>(viewer.round_trip_time()->count()), 30000.0, 100.0);

  // A DLRR block for another receiver says nothing about ours.
  ReportInterceptor other({&clock, 0x43, "o", 1000ms});
  MediaItem again = RtcpBatch{answer, clock.now(), {}};
  other.incoming(again, io);
  EXPECT_FALSE(other.round_trip_time());
}

TEST(TwccReceiver, ReportsEachNumberOnceAndCountsLateOnes) {
  util::ManualClock clock;
  FakeIo io(clock);
  TwccReceiver rx({.sender_ssrc = 7, .interval = 100ms});
  rx.bind_remote(stream());
  for (std::uint16_t tw : {65534, 65535, 1}) {
    MediaItem item = rtp(tw, clock.now(), 0, tw);
    rx.incoming(item, io);
    clock.advance(1ms);
  }
  clock.advance(100ms);
  rx.tick(io);
  ASSERT_EQ(io.sent.size(), 1u);
  const auto fb = std::get<TransportFeedback>(std::get<RtcpBatch>(io.sent[0]).packets.at(0));
  EXPECT_EQ(fb.sender_ssrc, 7u);
  EXPECT_EQ(fb.media_ssrc, kSsrc);
  EXPECT_EQ(fb.base_seq, 65534);
  ASSERT_EQ(fb.packets.size(), 4u);  // 65534, 65535, 0 (lost), 1
  EXPECT_FALSE(fb.packets[2].received);
  EXPECT_EQ(fb.packets[1].delta, 4);  // 1 ms
  // 0 turns up after it was reported lost: it is not reported again. The next feedback starts at 2.
  for (std::uint16_t tw : {0, 2}) {
    MediaItem item = rtp(tw, clock.now(), 0, tw);
    rx.incoming(item, io);
  }
  EXPECT_EQ(rx.late_arrivals(), 1u);
  io.sent.clear();
  clock.advance(100ms);
  rx.tick(io);
  ASSERT_EQ(io.sent.size(), 1u);
  const auto& next = std::get<TransportFeedback>(std::get<RtcpBatch>(io.sent[0]).packets.at(0));
  EXPECT_EQ(next.base_seq, 2);
  EXPECT_EQ(next.packets.size(), 1u);
  EXPECT_EQ(next.fb_count, static_cast<std::uint8_t>(fb.fb_count + 1));
  // Idle: no packets, no feedback, no timer.
  io.sent.clear();
  clock.advance(100ms);
  rx.tick(io);
  EXPECT_TRUE(io.sent.empty());
  EXPECT_EQ(rx.next_tick(), std::nullopt);
}

// A packet of exactly 1000 bytes on the wire (8000 bits).
MediaItem kilobyte(std::uint16_t seq) {
  RtpPacket p;
  p.ssrc = kSsrc;
  p.sequence = seq;
  p.payload.assign(988, 7);
  return RtpItem{std::move(p), TimePoint{}};
}

std::vector<std::uint16_t> sent_sequences(FakeIo& io) {
  std::vector<std::uint16_t> out;
  for (auto& item : io.sent) out.push_back(std::get<RtpItem>(item).packet.sequence);
  io.sent.clear();
  return out;
}

// 1 Mbit/s, the session's burst, a 12000-bit start.
Pacer::Config pacing() {
  return {.rate = 1e6, .burst_bits = 96000, .initial_allowance_bits = 12000, .queue_limit = 2048};
}

TEST(Pacer, SpendsTheStartingAllowanceThenReleasesAtTheRateWithinTheBurst) {
  util::ManualClock clock;
  FakeIo io(clock);
  Pacer pacer(pacing());
  // 12000 bits: the first packet leaves, the second too (the allowance is still positive) and drives it below 0.
  for (std::uint16_t s : {1, 2, 3}) {
    MediaItem item = kilobyte(s);
    EXPECT_EQ(pacer.outgoing(item, io), s != 3) << s;
  }
  EXPECT_DOUBLE_EQ(pacer.allowance(), -4000);
  EXPECT_EQ(pacer.queued(), 1u);
  // -4000 bits refill in 4 ms at 1 Mbit/s; the wake-up comes just after.
  const auto due = pacer.next_tick();
  ASSERT_TRUE(due);
  EXPECT_GT(*due, clock.now() + 4ms);
  EXPECT_LT(*due, clock.now() + 4ms + 1us);
  clock.advance(3ms);
  pacer.tick(io);
  EXPECT_TRUE(io.sent.empty());
  clock.advance(*due - clock.now());
  pacer.tick(io);
  EXPECT_EQ(sent_sequences(io), std::vector<std::uint16_t>{3});
  EXPECT_EQ(pacer.next_tick(), std::nullopt);
  EXPECT_EQ(pacer.stats().paced, 1u);

  // A long pause fills the bucket only to the burst: twelve packets pass at once, the thirteenth waits.
  clock.advance(10s);
  std::size_t passed = 0;
  for (std::uint16_t s = 10; s < 23; ++s) {
    MediaItem item = kilobyte(s);
    passed += pacer.outgoing(item, io) ? 1 : 0;
  }
  EXPECT_EQ(passed, 12u);
  EXPECT_EQ(pacer.queued(), 1u);
}

TEST(Pacer, KeepsFifoOrderLetsRtcpThroughAndDropsBeyondTheQueue) {
  util::ManualClock clock;
  FakeIo io(clock);
  Pacer pacer({.rate = 1e6, .burst_bits = 96000, .initial_allowance_bits = 0, .queue_limit = 2048});
  for (std::uint16_t s = 0; s < 2048; ++s) {
    MediaItem item = kilobyte(s);
    EXPECT_FALSE(pacer.outgoing(item, io));
  }
  EXPECT_EQ(pacer.stats().dropped, 0u);
  MediaItem extra = kilobyte(5000);
  EXPECT_FALSE(pacer.outgoing(extra, io));
  EXPECT_EQ(pacer.stats().dropped, 1u);
  EXPECT_EQ(pacer.queued(), 2048u);
  // RTCP passes while RTP waits.
  MediaItem rtcp = RtcpBatch{{ReceiverReport{1, {}}}, clock.now(), {}};
  EXPECT_TRUE(pacer.outgoing(rtcp, io));
  // 40 ms at 1 Mbit/s: five packets, in the order they came.
  clock.advance(40ms);
  pacer.tick(io);
  EXPECT_EQ(sent_sequences(io), (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(pacer.queued(), 2043u);
  // A new packet waits behind the queue even when the allowance has come back.
  clock.advance(1ms);
  MediaItem late = kilobyte(6000);
  EXPECT_FALSE(pacer.outgoing(late, io));
}

TEST(Pacer, TakesItsRateFromTheAnnouncedCap) {
  util::ManualClock clock;
  FakeIo io(clock);
  Pacer pacer({.rate = 1e6, .burst_bits = 96000, .initial_allowance_bits = 0, .queue_limit = 2048});
  MediaItem first = kilobyte(1);
  EXPECT_FALSE(pacer.outgoing(first, io));
  // A batch without an announcement changes nothing; one with a cap replaces the rate from now on.
  MediaItem plain = RtcpBatch{{ReceiverReport{1, {}}}, clock.now(), {}};
  EXPECT_TRUE(pacer.incoming(plain, io));
  EXPECT_EQ(pacer.rate(), 1e6);
  RtcpBatch announced{{ReceiverReport{1, {}}}, clock.now(), {}};
  announced.set_attribute(RtcpAttr::target_cap, 4e6);
  MediaItem cap = announced;
  EXPECT_TRUE(pacer.incoming(cap, io));
  EXPECT_EQ(pacer.rate(), 4e6);
  // 8000 bits at 4 Mbit/s: the queued packet may leave after 2 ms, not the 8 ms of the old rate.
  const auto due = pacer.next_tick();
  ASSERT_TRUE(due);
  EXPECT_LT(*due, clock.now() + 2ms + 1us);
  clock.advance(2ms + 1us);
  pacer.tick(io);
  EXPECT_EQ(sent_sequences(io), std::vector<std::uint16_t>{1});
}

}  // namespace
}  // namespace pontra::rtc
