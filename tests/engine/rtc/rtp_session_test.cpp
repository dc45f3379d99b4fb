// Two RTP sessions joined by an in-memory link with a delay and a loss shim, on a hand-driven clock: media arrives
// whole and in order on a clean link; under loss NACK repairs the holes (also through the pacer) and transport-wide
// feedback resolves to per-packet results that match what was sent and dropped; reports give the round-trip time.

#include "engine/rtc/rtp_session.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "engine/rtc/h264_rtp.hpp"
#include "engine/rtc/pacer.hpp"
#include "media_fixture.hpp"

namespace pontra::rtc {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kVideoSsrc = 0x1111;
constexpr std::uint32_t kAudioSsrc = 0x2222;
constexpr std::uint8_t kTwccId = 3;

ExtmapTable twcc_extmap() {
  ExtmapTable t;
  t.add(kTwccId, kExtTransportCc);
  return t;
}

// A one-way delay each way and a loss shim on what A sends to B. Packets queue and are delivered by `run`, never
// from inside a send, as a socket would.
class Pair {
 public:
  util::ManualClock clock;
  std::chrono::milliseconds delay = 20ms;
  // Return true to drop a packet going from A (0) to B (1) or back.
  std::function<bool(int from, bool rtcp, Packet p)> drop;
  std::vector<PacketResult> results;  // A's congestion-control results, in order
  std::uint64_t rtp_delivered_to_b = 0, rtp_dropped_to_b = 0;
  std::unique_ptr<RtpSession> a, b;

  explicit Pair(std::function<void(RtpSessionConfig&)> tune = {}) {
    for (int side = 0; side < 2; ++side) {
      RtpSessionConfig c;
      c.clock = &clock;
      c.send_rtp = [this, side](Packet p) { return push(side, false, p); };
      c.send_rtcp = [this, side](Packet p) { return push(side, true, p); };
      if (side == 0)
        c.on_feedback = [this](TimePoint, std::span<const PacketResult> r) {
          results.insert(results.end(), r.begin(), r.end());
        };
      if (tune) tune(c);
      (side == 0 ? a : b) = std::make_unique<RtpSession>(std::move(c));
    }
  }

  LocalTrack& video_out(bool nack = true) {
    return a->add_local_track({MediaKind::video, kVideoSsrc, 102, 90000, twcc_extmap(), nack, true});
  }
  LocalTrack& audio_out() {
    return a->add_local_track({MediaKind::audio, kAudioSsrc, 111, 48000, twcc_extmap(), false, true});
  }
  RemoteTrack& video_in(bool nack = true) {
    return b->add_remote_track({MediaKind::video, std::nullopt, {102, 104}, 90000, twcc_extmap(), nack, true});
  }
  RemoteTrack& audio_in() {
    return b->add_remote_track({MediaKind::audio, std::nullopt, {111}, 48000, twcc_extmap(), false, true});
  }

  // Moves time on in 1 ms steps, delivering what is due and ticking each session when its deadline has come.
  void run(util::Clock::duration d) {
    const auto end = clock.now() + d;
    while (clock.now() < end) {
      clock.advance(1ms);
      step();
    }
  }

 private:
  struct InFlight {
    TimePoint at;
    int to;
    bool rtcp;
    Bytes data;
  };

  bool push(int from, bool rtcp, Packet p) {
    if (drop && drop(from, rtcp, p)) {
      if (from == 0 && !rtcp) ++rtp_dropped_to_b;
      return true;  // lost on the way: the sender cannot tell
    }
    if (from == 0 && !rtcp) ++rtp_delivered_to_b;
    queue_.push_back({clock.now() + delay, 1 - from, rtcp, Bytes(p.begin(), p.end())});
    return true;
  }

  void step() {
    while (!queue_.empty() && queue_.front().at <= clock.now()) {
      InFlight f = std::move(queue_.front());
      queue_.pop_front();
      RtpSession& to = f.to == 0 ? *a : *b;
      f.rtcp ? to.incoming_rtcp(f.data) : to.incoming_rtp(f.data);
    }
    for (RtpSession* s : {a.get(), b.get()})
      if (auto t = s->next_deadline(); t && *t <= clock.now()) s->tick();
  }

  std::deque<InFlight> queue_;
};

// 2 s of 30 fps video and 50 packets/s audio written as an encoder and the Opus writer would.
struct Streams {
  std::vector<Bytes> access_units;
  std::vector<Bytes> audio;
};

Streams send_media(Pair& pair, LocalTrack& video, LocalTrack& audio, std::size_t frames = 60,
                   const std::function<void(std::size_t)>& before_frame = {}) {
  Streams s;
  H264RtpPacketizer pk({1100, 102, kVideoSsrc, 65000, 12345});
  RtpPacket opus;
  opus.payload_type = 111;
  opus.ssrc = kAudioSsrc;
  opus.sequence = 65500;
  std::size_t next_audio = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    if (before_frame) before_frame(i);
    s.access_units.push_back(test::h264_access_unit(i));
    auto packets = pk.packetize(s.access_units.back(), 2970);
    EXPECT_TRUE(packets);
    for (const auto& p : *packets) EXPECT_TRUE(video.write_rtp(p));
    // The audio packets that fall within this frame's 33 ms, 20 ms apart.
    while (next_audio * 20 < (i + 1) * 33) {
      s.audio.push_back(test::opus_packet(next_audio));
      opus.payload = s.audio.back();
      opus.marker = next_audio == 0;
      EXPECT_TRUE(audio.write_rtp(opus));
      ++opus.sequence;
      opus.timestamp += 960;
      ++next_audio;
    }
    pair.run(33ms);
  }
  return s;
}

std::vector<ReceivedRtp> drain(RemoteTrack& t) {
  std::vector<ReceivedRtp> out;
  while (auto p = t.read_rtp()) out.push_back(std::move(*p));
  return out;
}

// Access units from packets in sequence order, cut at the marker bit.
std::vector<Bytes> depacketize(const std::vector<ReceivedRtp>& packets) {
  std::vector<Bytes> units;
  H264Depacketizer d;
  Bytes au;
  for (const auto& p : packets) {
    auto r = d.push(p.payload, au);
    EXPECT_TRUE(r) << r.error().message;
    if (p.marker) units.push_back(std::exchange(au, {}));
  }
  return units;
}

// Received packets put in sequence order (wrap-aware), duplicates dropped.
std::vector<ReceivedRtp> in_sequence(std::vector<ReceivedRtp> packets) {
  std::map<std::int64_t, ReceivedRtp> by_seq;
  std::optional<std::int64_t> last;
  for (auto& p : packets) {
    std::int64_t s = p.sequence;
    if (last) s = *last + static_cast<std::int16_t>(static_cast<std::uint16_t>(p.sequence - *last));
    last = std::max(last.value_or(s), s);
    by_seq.emplace(s, std::move(p));
  }
  std::vector<ReceivedRtp> out;
  for (auto& [s, p] : by_seq) out.push_back(std::move(p));
  return out;
}

TEST(RtpSession, CleanLinkCarriesVideoAndAudioWholeAndInOrder) {
  Pair pair;
  auto& vout = pair.video_out();
  auto& aout = pair.audio_out();
  std::vector<std::uint32_t> bound;
  pair.b->on_remote_track([&](RemoteTrack& t) { bound.push_back(*t.ssrc()); });
  auto& vin = pair.video_in();
  auto& ain = pair.audio_in();

  const Streams sent = send_media(pair, vout, aout);
  pair.run(1500ms);

  EXPECT_EQ(bound, (std::vector<std::uint32_t>{kVideoSsrc, kAudioSsrc}));
  const auto video = drain(vin);
  const auto audio = drain(ain);
  ASSERT_FALSE(video.empty());
  for (std::size_t k = 1; k < video.size(); ++k)
    ASSERT_EQ(video[k].sequence, static_cast<std::uint16_t>(video[k - 1].sequence + 1)) << k;
  EXPECT_EQ(video.front().sequence, 65000);
  EXPECT_EQ(video.front().timestamp, 12345u);
  EXPECT_EQ(video.front().ssrc, kVideoSsrc);
  EXPECT_EQ(depacketize(video), sent.access_units);
  ASSERT_EQ(audio.size(), sent.audio.size());
  for (std::size_t k = 0; k < audio.size(); ++k) {
    EXPECT_EQ(audio[k].payload, sent.audio[k]);
    EXPECT_EQ(audio[k].sequence, static_cast<std::uint16_t>(65500 + k));
    EXPECT_EQ(audio[k].timestamp, 960u * k);
  }

  // Every packet was reported received, once, with its own number and sizes that add up.
  const std::uint64_t sent_packets = vout.stats().packets_sent + aout.stats().packets_sent;
  EXPECT_EQ(sent_packets, video.size() + audio.size());
  ASSERT_EQ(pair.results.size(), sent_packets);
  std::set<std::uint16_t> tw;
  for (const auto& r : pair.results) {
    EXPECT_TRUE(r.received);
    ASSERT_TRUE(r.arrival);
    EXPECT_TRUE(r.has_tw_seq);
    tw.insert(r.tw_seq);
  }
  EXPECT_EQ(tw.size(), sent_packets);
  EXPECT_EQ(*tw.begin(), 0);  // numbered from 0
  // Arrivals keep the link's shape: one way delay is constant, so arrival minus send time stays put.
  const auto offset = *pair.results.front().arrival - pair.results.front().sent_at;
  for (const auto& r : pair.results) EXPECT_LE(std::chrono::abs((*r.arrival - r.sent_at) - offset), 1ms);

  // Sender reports went to B, receiver reports came back with LSR/DLSR: the round trip is twice the delay.
  const auto remote = vout.stats().remote;
  ASSERT_TRUE(remote);
  EXPECT_GT(remote->round_trip_time_measurements, 0u);
  ASSERT_TRUE(remote->round_trip_time);
  EXPECT_NEAR(static_cast<double>(remote->round_trip_time->count()), 40000.0, 1000.0);
  EXPECT_EQ(remote->fraction_lost, 0);
  EXPECT_EQ(remote->packets_lost, 0);
  ASSERT_TRUE(pair.a->stats().round_trip_time);
  // B sends nothing of its own, yet it measures the same round trip through its extended reports.
  ASSERT_TRUE(pair.b->stats().round_trip_time);
  EXPECT_NEAR(static_cast<double>(pair.b->stats().round_trip_time->count()), 40000.0, 1000.0);
  EXPECT_EQ(vin.stats().packets_lost, 0);
  EXPECT_EQ(vin.stats().nack_sent, 0u);
  EXPECT_EQ(pair.b->stats().rtp_unknown_ssrc, 0u);
  EXPECT_GT(pair.b->stats().feedback_sent, 0u);
  EXPECT_EQ(pair.a->stats().feedback_received, pair.b->stats().feedback_sent);
}

TEST(RtpSession, NackRepairsLossAndFeedbackCountsWhatWasDropped) {
  Pair pair;
  std::set<std::pair<std::uint32_t, std::uint16_t>> seen;
  std::uint64_t dropped_video = 0, dropped_audio = 0;
  bool stop_dropping = false;
  pair.drop = [&](int from, bool rtcp, Packet p) {
    if (from != 0 || rtcp || stop_dropping) return false;
    auto h = peek_rtp(p);
    // Only first transmissions are lost; a retransmission carries the same SSRC and sequence number.
    if (!seen.insert({h->ssrc, h->sequence}).second) return false;
    if (h->ssrc == kVideoSsrc && h->sequence % 7 == 3) return ++dropped_video, true;
    if (h->ssrc == kAudioSsrc && h->sequence % 10 == 4) return ++dropped_audio, true;
    return false;
  };
  auto& vout = pair.video_out();
  auto& aout = pair.audio_out();
  auto& vin = pair.video_in();
  auto& ain = pair.audio_in();

  // The last frames go through untouched, so that feedback covers every number.
  const Streams sent = send_media(pair, vout, aout, 60, [&](std::size_t i) { stop_dropping = i >= 55; });
  pair.run(2000ms);
  ASSERT_GT(dropped_video, 20u);
  ASSERT_GT(dropped_audio, 5u);

  // Video: every hole was filled by a retransmission of the original packet; the units reassemble exactly.
  const auto video = in_sequence(drain(vin));
  for (std::size_t k = 1; k < video.size(); ++k)
    ASSERT_EQ(video[k].sequence, static_cast<std::uint16_t>(video[k - 1].sequence + 1)) << k;
  auto units = depacketize(video);
  ASSERT_GE(units.size(), sent.access_units.size());
  units.resize(sent.access_units.size());
  EXPECT_EQ(units, sent.access_units);
  EXPECT_EQ(vout.stats().retransmitted, dropped_video);
  EXPECT_GT(vout.stats().nack_received, 0u);
  EXPECT_GT(vin.stats().nack_sent, 0u);
  EXPECT_EQ(vin.stats().packets_lost, 0);

  // Audio negotiated no NACK: its holes stay, and the reports say so.
  const auto audio = drain(ain);
  EXPECT_EQ(audio.size() + dropped_audio, aout.stats().packets_sent);
  EXPECT_EQ(ain.stats().packets_lost, static_cast<std::int64_t>(dropped_audio));
  ASSERT_TRUE(aout.stats().remote);
  EXPECT_EQ(aout.stats().remote->packets_lost, static_cast<std::int32_t>(dropped_audio));

  // One result per transport-wide number; received ones are what reached B, the others what the shim dropped.
  std::map<std::uint16_t, PacketResult> by_tw;
  for (const auto& r : pair.results) {
    EXPECT_TRUE(by_tw.emplace(r.tw_seq, r).second) << "reported twice: " << r.tw_seq;
  }
  std::uint64_t received = 0, lost = 0;
  for (const auto& [tw, r] : by_tw) (r.received ? received : lost) += 1;
  EXPECT_EQ(received, pair.rtp_delivered_to_b);
  EXPECT_EQ(lost, pair.rtp_dropped_to_b);
  EXPECT_EQ(lost, dropped_video + dropped_audio);
  for (const auto& [tw, r] : by_tw) {
    EXPECT_EQ(r.arrival.has_value(), r.received);
    EXPECT_TRUE(r.ssrc == kVideoSsrc || r.ssrc == kAudioSsrc);
    EXPECT_GT(r.size_bytes, 12u);
  }
}

TEST(RtpSession, PliFromARemoteTrackReachesTheLocalTrack) {
  Pair pair;
  auto& vout = pair.video_out();
  auto& vin = pair.video_in();
  EXPECT_FALSE(vin.send_pli());  // no SSRC known yet: nothing to address
  RtpPacket p;
  p.payload_type = 102;
  p.ssrc = kVideoSsrc;
  p.payload = {0x41, 1};
  ASSERT_TRUE(vout.write_rtp(p));
  pair.run(30ms);
  ASSERT_TRUE(vin.send_pli());
  pair.run(30ms);
  std::optional<RtcpBatch> got;
  while (auto b = vout.read_rtcp()) {
    for (const auto& pkt : b->packets)
      if (std::holds_alternative<Pli>(pkt)) got = *b;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Pli>(got->packets.front()), (Pli{0, kVideoSsrc}));
  EXPECT_EQ(vout.stats().pli_received, 1u);
  EXPECT_EQ(vin.stats().pli_sent, 1u);
  // A packet carrying another SSRC is not the track's to send.
  p.ssrc = 0x9999;
  EXPECT_FALSE(vout.write_rtp(p));
  EXPECT_FALSE(vout.write_rtp(Bytes{1, 2, 3}));
}

// Records the order in which items pass, and can hold RTP back until its next tick as a pacer does.
class Probe final : public Interceptor {
 public:
  Probe(std::vector<std::string>& log, std::string name, bool hold = false)
      : log_(log), name_(std::move(name)), hold_(hold) {}
  bool incoming(MediaItem& item, InterceptorIo&) override {
    log_.push_back(name_ + (std::holds_alternative<RtpItem>(item) ? " in rtp" : " in rtcp"));
    return true;
  }
  bool outgoing(MediaItem& item, InterceptorIo& io) override {
    log_.push_back(name_ + (std::holds_alternative<RtpItem>(item) ? " out rtp" : " out rtcp"));
    if (hold_ && std::holds_alternative<RtpItem>(item)) {
      held_.push_back(std::move(item));
      due_ = io.now() + 5ms;
      return false;
    }
    return true;
  }
  void tick(InterceptorIo& io) override {
    if (!due_ || io.now() < *due_) return;
    due_.reset();
    // Released newest first: the numbers must follow the order of departure, not of writing.
    while (!held_.empty()) {
      io.send(std::move(held_.back()));
      held_.pop_back();
    }
  }
  std::optional<TimePoint> next_tick() const override { return due_; }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  bool hold_;
  std::vector<MediaItem> held_;
  std::optional<TimePoint> due_;
};

TEST(RtpSession, PacedVideoIsRepairedAndRetransmissionsAreNumberedWhenTheyLeave) {
  Pair pair;
  auto pacer = std::make_shared<Pacer>(
      Pacer::Config{.rate = 2e6, .burst_bits = 96000, .initial_allowance_bits = 12000, .queue_limit = 2048});
  pair.a->chain().add(position::pacer, pacer);
  std::set<std::uint16_t> seen;
  std::uint64_t dropped = 0;
  bool stop_dropping = false;
  pair.drop = [&](int from, bool rtcp, Packet p) {
    if (from != 0 || rtcp || stop_dropping) return false;
    const auto h = peek_rtp(p);
    if (h->ssrc != kVideoSsrc || !seen.insert(h->sequence).second || h->sequence % 9 != 5) return false;
    return ++dropped, true;
  };
  auto& vout = pair.video_out();
  auto& aout = pair.audio_out();
  auto& vin = pair.video_in();
  pair.audio_in();
  const Streams sent = send_media(pair, vout, aout, 60, [&](std::size_t i) { stop_dropping = i >= 55; });
  pair.run(2000ms);
  ASSERT_GT(dropped, 10u);
  EXPECT_GT(pacer->stats().paced, 0u);  // key frames outran the allowance
  EXPECT_EQ(pacer->stats().dropped, 0u);
  EXPECT_EQ(pacer->queued(), 0u);

  auto units = depacketize(in_sequence(drain(vin)));
  ASSERT_GE(units.size(), sent.access_units.size());
  units.resize(sent.access_units.size());
  EXPECT_TRUE(units == sent.access_units);
  // A retransmission that waits in the queue may be asked for again before it arrives.
  EXPECT_GE(vout.stats().retransmitted, dropped);
  // Every packet that left, retransmissions included, has its own transport-wide number.
  std::set<std::uint16_t> numbers;
  for (const auto& r : pair.results) EXPECT_TRUE(numbers.insert(r.tw_seq).second) << r.tw_seq;
  EXPECT_EQ(numbers.size(), pair.rtp_delivered_to_b + pair.rtp_dropped_to_b);
}

TEST(RtpSession, ChainRunsByPositionAndNumbersOnDeparture) {
  std::vector<std::string> log;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> wire;  // (rtp seq, tw seq) as sent
  Pair pair;
  auto& chain = pair.a->chain();
  chain.add(position::keyframe_request_forwarder, std::make_shared<Probe>(log, "top"));
  chain.add(position::pacer, std::make_shared<Probe>(log, "pacer", true));
  chain.add(position::feedback_observer, std::make_shared<Probe>(log, "bottom"));
  EXPECT_EQ(chain.positions(),
            (std::vector<int>{position::feedback_observer, position::congestion_control, position::twcc_sequencer,
                              position::pacer, position::nack_generator, position::nack_responder, position::report,
                              position::twcc_receiver, position::keyframe_request_forwarder}));
  auto& vout = pair.video_out();
  auto& vin = pair.video_in();
  for (std::uint16_t s = 10; s < 13; ++s) {
    RtpPacket p;
    p.payload_type = 102;
    p.ssrc = kVideoSsrc;
    p.sequence = s;
    p.payload = {0x41, static_cast<std::uint8_t>(s)};
    ASSERT_TRUE(vout.write_rtp(p));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"top out rtp", "pacer out rtp", "top out rtp", "pacer out rtp",
                                           "top out rtp", "pacer out rtp"}));
  EXPECT_EQ(pair.rtp_delivered_to_b, 0u);  // all held
  log.clear();
  pair.run(300ms);
  EXPECT_EQ(log.at(0), "bottom out rtp");  // released below the pacer only
  EXPECT_EQ(drain(vin).size(), 3u);
  ASSERT_EQ(pair.results.size(), 3u);
  // Departure order 12, 11, 10 got numbers 0, 1, 2.
  for (const auto& r : pair.results) wire.emplace_back(r.rtp_seq, r.tw_seq);
  std::sort(wire.begin(), wire.end(), [](auto x, auto y) { return x.second < y.second; });
  EXPECT_EQ(wire, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{12, 0}, {11, 1}, {10, 2}}));
  // Incoming RTCP (B's feedback and reports) climbs from the bottom to the top.
  auto first_in = std::find_if(log.begin(), log.end(), [](const std::string& s) { return s.find(" in ") != s.npos; });
  ASSERT_NE(first_in, log.end());
  ASSERT_GE(log.end() - first_in, 3);
  EXPECT_EQ(std::vector<std::string>(first_in, first_in + 3),
            (std::vector<std::string>{"bottom in rtcp", "pacer in rtcp", "top in rtcp"}));
}

TEST(RtpSession, InterceptorCanReduceIncomingBatches) {
  // The session's key-frame forwarder keeps only PLI and FIR and marks what it kept.
  class Forwarder final : public Interceptor {
   public:
    bool incoming(MediaItem& item, InterceptorIo&) override {
      auto* batch = std::get_if<RtcpBatch>(&item);
      if (batch == nullptr) return true;
      std::erase_if(batch->packets, [](const RtcpPacket& p) {
        return !std::holds_alternative<Pli>(p) && !std::holds_alternative<Fir>(p);
      });
      if (batch->packets.empty()) return false;
      batch->set_attribute(RtcpAttr::keyframe_requests, 1);
      return true;
    }
  };
  Pair pair;
  pair.a->chain().add(position::keyframe_request_forwarder, std::make_shared<Forwarder>());
  auto& vout = pair.video_out();
  auto& vin = pair.video_in();
  const Streams sent = send_media(pair, vout, pair.audio_out(), 10);
  (void)sent;
  ASSERT_TRUE(vin.write_rtcp({ReceiverReport{5, {ReportBlock{kVideoSsrc}}}, Pli{5, kVideoSsrc}}));
  ASSERT_TRUE(vin.write_rtcp({ReceiverReport{5, {ReportBlock{kVideoSsrc}}}}));
  pair.run(100ms);
  std::vector<RtcpBatch> batches;
  while (auto b = vout.read_rtcp()) batches.push_back(std::move(*b));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].packets, (std::vector<RtcpPacket>{Pli{5, kVideoSsrc}}));
  EXPECT_EQ(batches[0].attribute(RtcpAttr::keyframe_requests), 1.0);
  // The stack below still saw the reports: the receiver's blocks reached the statistics.
  EXPECT_TRUE(vout.stats().remote);
}

TEST(RtpSession, CloseSendsByeAndRefusesLaterWrites) {
  Pair pair;
  auto& vout = pair.video_out();
  pair.video_in();
  pair.a->close();
  RtpPacket late;
  late.payload_type = 102;
  late.ssrc = kVideoSsrc;
  EXPECT_FALSE(vout.write_rtp(late));
  pair.run(30ms);
  // B saw one compound: a receiver report with no blocks and the BYE.
  EXPECT_EQ(pair.b->stats().rtcp_in, 1u);
  EXPECT_EQ(pair.b->stats().rtcp_malformed, 0u);
}

TEST(RtpSession, WithoutTransportCcPacketsGoUnnumbered) {
  // The sender-side estimator switched off: no numbering, no congestion control, the rest of the stack stays.
  Pair pair([](RtpSessionConfig& c) { c.transport_cc = false; });
  EXPECT_EQ(pair.a->chain().positions(), (std::vector<int>{position::nack_generator, position::nack_responder,
                                                           position::report, position::twcc_receiver}));
  EXPECT_EQ(pair.a->congestion_control(), nullptr);
  auto& vout = pair.video_out();
  auto& vin = pair.video_in();
  RtpPacket p;
  p.payload_type = 102;
  p.ssrc = kVideoSsrc;
  p.payload = {0x41, 1};
  ASSERT_TRUE(vout.write_rtp(p));
  pair.run(200ms);
  const auto got = drain(vin);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pair.b->stats().feedback_sent, 0u);
  EXPECT_TRUE(pair.results.empty());
}

std::vector<RtcpPacket> every_rtcp_kind_for_fuzz() {
  TransportFeedback fb{1, kVideoSsrc, 0, 0, 0, {{true, 4}, {false, 0}, {true, 300}}};
  return {SenderReport{kVideoSsrc, 1, 2, 3, 4, {ReportBlock{kVideoSsrc, 1, 2, 3, 4, 5, 6}}},
          ReceiverReport{9, {ReportBlock{kVideoSsrc, 1, 2, 3, 4, 5, 6}}}, Nack{9, kVideoSsrc, {1, 2, 3}},
          Pli{0, kVideoSsrc}, fb};
}

TEST(RtpSession, SurvivesGarbageFromThePeer) {
  // Damaged and hostile packets (after SRTP they can only come from the peer) are counted and dropped, never
  // trusted: random bytes, and valid packets with random bytes flipped.
  Pair pair;
  pair.video_out();
  pair.video_in();
  std::uint32_t x = 12345;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  const Bytes good_rtcp = write_rtcp(every_rtcp_kind_for_fuzz());
  for (int i = 0; i < 3000; ++i) {
    Bytes b;
    if (i % 2 == 0) {
      b.resize(next() % 80);
      for (auto& c : b) c = static_cast<std::uint8_t>(next());
      if (!b.empty()) b[0] = static_cast<std::uint8_t>(0x80 | (b[0] & 0x3f));
    } else {
      b = good_rtcp;
      for (int k = 0; k < 3; ++k) b[next() % b.size()] = static_cast<std::uint8_t>(next());
    }
    pair.b->incoming_rtp(b);
    pair.a->incoming_rtcp(b);
    pair.b->incoming_rtcp(b);
    if (i % 100 == 0) pair.run(10ms);
  }
  EXPECT_GT(pair.b->stats().rtp_malformed + pair.b->stats().rtp_unknown_ssrc, 0u);
  EXPECT_GT(pair.a->stats().rtcp_malformed, 0u);
}

// --- transport-wide feedback without the sessions ---

TEST(TransportFeedback, BuilderSplitsAndResolvesAcrossWrap) {
  using std::chrono::microseconds;
  CongestionControl cc({2000ms, {}, {}});
  const TimePoint t0 = TimePoint(std::chrono::hours(5));
  // Sequence numbers 65530 .. 65545 (wrapping to 9), 10 ms apart, with 50 ms one-way delay.
  std::vector<TwccArrival> arrivals;
  const std::int64_t origin_us = 777'000'123;  // the receiver's own clock
  std::set<int> lost = {2, 3, 9};
  for (int i = 0; i < 16; ++i) {
    const auto tw = static_cast<std::uint16_t>(65530 + i);
    cc.record(t0 + 10ms * i, tw, 1000 + i, kVideoSsrc, static_cast<std::uint16_t>(100 + i));
    // A stall of 9 s before packet 12 forces a second feedback packet (deltas stop at ±8.19 s).
    const std::int64_t at = origin_us + 10'000 * i + (i >= 12 ? 9'000'000 : 0) + 333 * (i % 3);
    if (!lost.contains(i)) arrivals.push_back({65530 + i, at});
  }
  std::uint8_t count = 0;
  const auto fbs = build_transport_feedback(arrivals, 65530, 1, kVideoSsrc, count);
  ASSERT_EQ(fbs.size(), 2u);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(fbs[0].base_seq, 65530);
  EXPECT_EQ(fbs[0].packets.size(), 12u);
  EXPECT_EQ(fbs[1].base_seq, 6);  // 65542 wrapped
  std::vector<PacketResult> results;
  for (const auto& fb : fbs) {
    auto parsed = parse_rtcp(write_rtcp({fb}));  // through the wire form
    ASSERT_TRUE(parsed);
    auto r = cc.resolve(std::get<TransportFeedback>((*parsed)[0]), t0 + 1s);
    results.insert(results.end(), r.begin(), r.end());
  }
  ASSERT_EQ(results.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.tw_seq, static_cast<std::uint16_t>(65530 + i));
    EXPECT_EQ(r.rtp_seq, 100 + i);
    EXPECT_EQ(r.size_bytes, 1000u + i);
    EXPECT_EQ(r.sent_at, t0 + 10ms * i);
    EXPECT_EQ(r.received, !lost.contains(i)) << i;
    EXPECT_EQ(r.arrival.has_value(), r.received);
  }
  // Arrival differences survive the 250 µs quantisation and the split into two packets.
  const auto a0 = *results[0].arrival;
  for (const auto& a : arrivals) {
    const auto& r = results[static_cast<std::size_t>(a.seq - 65530)];
    const auto want = microseconds(a.at_us - arrivals[0].at_us);
    EXPECT_LE(std::chrono::abs((*r.arrival - a0) - want), microseconds(250)) << a.seq;
  }
}

TEST(TransportFeedback, HistoryForgetsAfterTwoSeconds) {
  CongestionControl cc({2000ms, {}, {}});
  const TimePoint t0 = TimePoint(std::chrono::hours(5));
  cc.record(t0, 0, 100, 1, 1);
  cc.record(t0 + 1500ms, 1, 100, 1, 2);
  TransportFeedback fb;
  fb.base_seq = 0;
  fb.packets = {{true, 4}, {true, 8}};
  // At 2.1 s the first packet has left the history; only the second resolves.
  auto r = cc.resolve(fb, t0 + 2100ms);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rtp_seq, 2);
  EXPECT_EQ(cc.history_size(), 1u);
}

}  // namespace
}  // namespace pontra::rtc
