// The session's interceptors in a chain of their own and in the RTP layer's chain as the host sets it up.

#include "engine/media/bwe_chain.hpp"

#include <gtest/gtest.h>

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using rtc::MediaItem;
using rtc::RtcpBatch;
using rtc::RtpItem;

rtc::RtcpPacket rr() { return rtc::ReceiverReport{5, {}}; }
rtc::RtcpPacket pli() { return rtc::Pli{5, 77}; }
rtc::RtcpPacket fir() { return rtc::Fir{5, {{77, 1}}}; }
rtc::RtcpPacket feedback(std::uint16_t base, std::size_t count) {
  rtc::TransportFeedback fb;
  fb.base_seq = base;
  fb.packets.resize(count);
  return fb;
}

struct Chain {
  util::ManualClock clock;
  rtc::InterceptorChain chain{clock};
  SharedBwe bwe = SharedBwe::create(1000000, clock);
  std::vector<MediaItem> wire;

  Chain() {
    chain.add(rtc::position::feedback_observer, std::make_shared<TwccFeedbackObserver>(bwe));
    chain.add(rtc::position::keyframe_request_forwarder, std::make_shared<KeyframeRequestForwarder>());
    chain.set_wire([this](MediaItem& item) { wire.push_back(item); });
  }

  // What comes out at the top, or nothing.
  std::optional<RtcpBatch> in(std::vector<rtc::RtcpPacket> packets) {
    MediaItem item = RtcpBatch{std::move(packets), clock.now(), {}};
    if (!chain.run_incoming(item)) return std::nullopt;
    return std::get<RtcpBatch>(item);
  }
};

TEST(KeyframeRequestForwarder, ReducesBatchesToKeyFrameRequests) {
  Chain c;
  auto out = c.in({rr(), pli()});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->packets, std::vector<rtc::RtcpPacket>{pli()});
  EXPECT_EQ(out->attribute(rtc::RtcpAttr::keyframe_requests), 1.0);

  out = c.in({pli(), rr(), feedback(3, 2), fir()});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->packets, (std::vector<rtc::RtcpPacket>{pli(), fir()}));

  EXPECT_FALSE(c.in({rr()}));
  EXPECT_FALSE(c.in({rr(), feedback(3, 2)}));

  // RTP passes up unchanged.
  rtc::RtpPacket p;
  p.sequence = 9;
  MediaItem item = RtpItem{p, c.clock.now()};
  ASSERT_TRUE(c.chain.run_incoming(item));
  EXPECT_EQ(std::get<RtpItem>(item).packet.sequence, 9);
}

TEST(TwccFeedbackObserver, RecordsEachFeedbackRangeInBatchOrder) {
  Chain c;
  c.in({rr(), feedback(65530, 10), pli(), feedback(4, 3)});
  EXPECT_EQ(c.bwe.state().feedback_ranges, (std::deque<std::pair<std::uint16_t, std::uint16_t>>{{65530, 10}, {4, 3}}));
  // Below the forwarder the batch was whole: the observer does not change what it passes.
  rtc::InterceptorChain only(c.clock);
  only.add(rtc::position::feedback_observer, std::make_shared<TwccFeedbackObserver>(c.bwe));
  MediaItem item = RtcpBatch{{rr(), feedback(9, 1)}, c.clock.now(), {}};
  ASSERT_TRUE(only.run_incoming(item));
  EXPECT_EQ(std::get<RtcpBatch>(item).packets, (std::vector<rtc::RtcpPacket>{rr(), feedback(9, 1)}));
  EXPECT_EQ(c.bwe.state().feedback_ranges.size(), 3u);
}

TEST(SessionInterceptors, PassOutgoingItemsUnchangedAndInOrder) {
  Chain c;
  for (std::uint16_t s : {1, 2}) {
    rtc::RtpPacket p;
    p.sequence = s;
    p.payload = {1, 2, 3};
    c.chain.run_outgoing(RtpItem{p, c.clock.now()});
    c.chain.run_outgoing(RtcpBatch{{rr(), pli()}, c.clock.now(), {}});
  }
  ASSERT_EQ(c.wire.size(), 4u);
  EXPECT_EQ(std::get<RtpItem>(c.wire[0]).packet.sequence, 1);
  EXPECT_EQ(std::get<RtcpBatch>(c.wire[1]).packets, (std::vector<rtc::RtcpPacket>{rr(), pli()}));
  EXPECT_EQ(std::get<RtpItem>(c.wire[2]).packet.sequence, 2);
  EXPECT_EQ(std::get<RtpItem>(c.wire[2]).packet.payload, (rtc::Bytes{1, 2, 3}));
  EXPECT_TRUE(std::get<RtcpBatch>(c.wire[3]).attributes.empty());
}

// The RTP layer as a peer connection builds it from the setup.
std::vector<int> positions_of(const HostRtp& setup) {
  rtc::RtpSessionConfig rc;
  rc.send_rtp = [](rtc::Packet) { return true; };
  rc.send_rtcp = [](rtc::Packet) { return true; };
  rc.transport_cc = setup.rtp.transport_cc;
  rc.on_feedback = setup.rtp.on_feedback;
  rc.target_cap = setup.rtp.target_cap;
  rtc::RtpSession session(std::move(rc));
  if (setup.rtp.interceptors) setup.rtp.interceptors(session.chain());
  return session.chain().positions();
}

TEST(HostRtpSetup, BuildsTheChainAroundTheEstimateOrOnlyTheForwarderWithTheMarker) {
  HostRtp full = host_rtp_setup(false, 7257600);
  ASSERT_TRUE(full.bwe);
  ASSERT_TRUE(full.pacer);
  EXPECT_TRUE(full.rtp.transport_cc);
  EXPECT_EQ(positions_of(full), (std::vector<int>{500, 1000, 2000, 3000, 4000, 5000, 7000, 8000, 14000}));
  EXPECT_EQ(full.bwe->estimate().second, 7257600);
  EXPECT_EQ(full.pacer->rate(), 2.5 * 7257600);
  // The cap read through the configuration is the handle's.
  full.bwe->set_estimate(400000);
  EXPECT_EQ(full.rtp.target_cap(), 1500000);

  const HostRtp legacy = host_rtp_setup(true, 7257600);
  EXPECT_FALSE(legacy.bwe);
  EXPECT_FALSE(legacy.pacer);
  EXPECT_FALSE(legacy.rtp.transport_cc);
  EXPECT_FALSE(legacy.rtp.on_feedback);
  EXPECT_EQ(positions_of(legacy), (std::vector<int>{4000, 5000, 7000, 8000, 14000}));
}

TEST(HostRtpSetup, PacerStartsFromTheInitialRate) {
  const std::pair<double, double> cases[] = {{7257600, 96000}, {300000, 75000}, {40000, 12000}};
  for (auto [initial, allowance] : cases) {
    const auto c = host_pacer_config(initial);
    EXPECT_EQ(c.rate, 2.5 * initial);
    EXPECT_EQ(c.initial_allowance_bits, allowance) << initial;
    EXPECT_EQ(c.burst_bits, 96000);
    EXPECT_EQ(c.queue_limit, 2048u);
  }
}

}  // namespace
}  // namespace pontra::media
