// A host peer connection built with the session's RTP setup sends H.264 to a viewer peer connection over
// 127.0.0.1: the viewer's transport-wide feedback reaches the shared estimate, the pacer follows the cap that
// congestion control announces, and the viewer's picture-loss request reaches the host's video track alone.

#include <gtest/gtest.h>

#include "engine/media/bwe_chain.hpp"
#include "engine/rtc/h264_rtp.hpp"
#include "media_fixture.hpp"
#include "pc_pair.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using rtc::test::Journal;
using rtc::test::Strand;

constexpr std::uint32_t kSsrc = 0x5eed0001;
constexpr double kInitial = 1000000;

struct HostAndViewer {
  Strand strand;
  Journal journal;
  HostRtp setup = host_rtp_setup(false, kInitial);
  SharedBwe bwe = *setup.bwe;
  std::unique_ptr<rtc::PeerConnection> viewer, host;
  std::shared_ptr<rtc::LocalMediaTrack> video;
  std::shared_ptr<rtc::RemoteMediaTrack> video_in;
  // Guarded by the journal.
  std::size_t received = 0;
  std::vector<rtc::RtcpBatch> host_rtcp;
  int connected = 0;

  std::size_t sent = 0;
  std::size_t frame = 0;
  rtc::H264RtpPacketizer packetizer{{1100, 108, kSsrc, 0, 0}};

  HostAndViewer() {
    strand.on([this] {
      rtc::PeerConnectionConfig vc = rtc::test::loopback_config();
      vc.video_codecs = rtc::viewer_video_codecs();
      viewer = rtc::PeerConnection::create(strand.executor(), vc).value();
      rtc::PeerConnectionConfig hc = rtc::test::loopback_config();
      hc.video_codecs = {rtc::viewer_video_codecs()[3]};
      hc.rtp = setup.rtp;
      host = rtc::PeerConnection::create(strand.executor(), hc).value();
      ASSERT_TRUE(viewer->add_transceiver(rtc::SectionKind::video, rtc::Direction::recvonly));
      video = host->add_track({rtc::SectionKind::video, "krv", "screen", kSsrc}).value();
      video->on_rtcp([this](rtc::RtcpBatch b) { journal.note([&] { host_rtcp.push_back(std::move(b)); }); });
      for (auto* pc : {viewer.get(), host.get()})
        pc->on_state([this](rtc::PeerConnectionState s) {
          if (s == rtc::PeerConnectionState::connected) journal.note([&] { ++connected; });
        });
      viewer->on_track([this](std::shared_ptr<rtc::RemoteMediaTrack> t) {
        t->on_rtp([this](rtc::ReceivedRtp) { journal.note([&] { ++received; }); });
        journal.note([&] { video_in = t; });
      });
      rtc::test::negotiate(*viewer, *host);
    });
    EXPECT_TRUE(journal.wait_for([&] { return connected == 2 && video_in; }));
  }

  ~HostAndViewer() {
    strand.on([this] {
      viewer.reset();
      host.reset();
    });
  }

  // One access unit; returns once the viewer has all of it (nothing is lost on loopback, the pacer only delays).
  void send_frame() {
    auto packets = packetizer.packetize(rtc::test::h264_access_unit(frame++), 3000).value();
    sent += packets.size();
    strand.on([&] {
      for (const auto& p : packets) ASSERT_TRUE(video->write_rtp(p));
    });
    ASSERT_TRUE(journal.wait_for([&] { return received >= sent; })) << "frame " << frame;
  }

  // Sends frames until `done` holds on the strand, at most `limit` of them.
  bool send_until(const std::function<bool()>& done, std::size_t limit = 400) {
    for (std::size_t i = 0; i < limit; ++i) {
      if (strand.on([&] { return done(); })) return true;
      send_frame();
      if (testing::Test::HasFatalFailure()) return false;
    }
    return false;
  }
};

TEST(BweLoopback, FeedbackMovesTheEstimateThePacerFollowsAndKeyFrameRequestsReachTheTrack) {
  HostAndViewer t;
  ASSERT_TRUE(t.setup.pacer);
  EXPECT_FALSE(t.bwe.estimate().first);

  ASSERT_TRUE(t.send_until([&] {
    const BweState s = t.bwe.state();
    return s.last_feedback && !s.feedback_ranges.empty() && s.estimate != kInitial;
  }));
  EXPECT_TRUE(t.bwe.estimate_fresh().first);
  EXPECT_TRUE(t.bwe.state().last_update);

  // The session lifts the estimate (as its fallback does): the next feedback announces the new cap and the
  // pacer takes it.
  t.strand.on([&] { t.bwe.set_estimate(4000000); });
  ASSERT_TRUE(t.send_until([&] {
    const double rate = t.setup.pacer->rate();
    return rate == t.bwe.target_cap() && rate > 2.5 * kInitial;
  }));
  EXPECT_EQ(t.strand.on([&] { return t.setup.pacer->stats().dropped; }), 0u);

  {
    // Reports and feedback came from the viewer all along; none of it reached the track.
    std::lock_guard lock(t.journal.mu);
    EXPECT_TRUE(t.host_rtcp.empty());
  }
  t.strand.on([&] { ASSERT_TRUE(t.video_in->send_pli()); });
  ASSERT_TRUE(t.journal.wait_for([&] { return !t.host_rtcp.empty(); }));
  std::lock_guard lock(t.journal.mu);
  const rtc::RtcpBatch& b = t.host_rtcp.front();
  ASSERT_EQ(b.packets.size(), 1u);
  const auto* pli = std::get_if<rtc::Pli>(&b.packets[0]);
  ASSERT_TRUE(pli);
  EXPECT_EQ(pli->media_ssrc, kSsrc);
  EXPECT_EQ(b.attribute(rtc::RtcpAttr::keyframe_requests), 1.0);
}

}  // namespace
}  // namespace pontra::media
