// The negotiation readers over offers that real peers write: our own viewer peer connection and GStreamer's
// webrtcbin, and the host candidates libnice gathers on 127.0.0.1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net_traversal/candidates.hpp"
#include "engine/rtc/pc_pair.hpp"
#include "engine/rtc/webrtcbin_peer.hpp"
#include "engine/session/negotiation.hpp"

// GLib allocates a block while GStreamer loads and never frees it (see the webrtcbin interop tests).
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using rtc::test::Journal;
using rtc::test::Strand;

TEST(NegotiationPeers, OurViewerOfferGivesConstrainedHighOpusAndItsFirstMid) {
  Strand strand;
  Journal journal;
  std::vector<std::string> candidates;
  bool gathered = false;
  std::unique_ptr<rtc::PeerConnection> pc;
  const auto offer = strand.on([&]() -> Result<rtc::Description> {
    auto config = rtc::test::loopback_config();
    config.video_codecs = rtc::viewer_video_codecs();
    config.audio_codecs = {rtc::opus_codec(109)};
    auto created = rtc::PeerConnection::create(strand.executor(), config);
    if (!created) return fail(created.error());
    pc = std::move(*created);
    pc->on_local_candidate([&](rtc::IceCandidateInit c) { journal.note([&] { candidates.push_back(c.candidate); }); });
    pc->on_gathering_done([&] { journal.note([&] { gathered = true; }); });
    if (auto r = pc->add_transceiver(rtc::SectionKind::video, rtc::Direction::recvonly); !r) return fail(r.error());
    if (auto r = pc->add_transceiver(rtc::SectionKind::audio, rtc::Direction::recvonly); !r) return fail(r.error());
    rtc::DataChannelOptions control;
    control.label = "control";
    if (auto r = pc->create_data_channel(control); !r) return fail(r.error());
    auto d = pc->create_offer();
    if (!d) return d;
    if (auto r = pc->set_local_description(*d); !r) return fail(r.error());
    return d;
  });
  ASSERT_TRUE(offer) << offer.error().message;

  EXPECT_EQ(codec_rtpmap(offer->sdp, {}, {}),
            (VideoChoice{"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f", 102,
                         CodecProfile::H264High}))
      << offer->sdp;
  EXPECT_EQ(sdp_has_opus(offer->sdp), 109);
  EXPECT_EQ(sdp_mid_check(offer->sdp), "0");

  ASSERT_TRUE(journal.wait_for([&] { return gathered; }, 20s));
  std::lock_guard lock(journal.mu);
  ASSERT_FALSE(candidates.empty());
  for (const auto& line : candidates) {
    const auto info = net_traversal::candidate_info(line);
    ASSERT_TRUE(info) << line;
    EXPECT_EQ(info->cand_type, "host") << line;
    EXPECT_EQ(info->family, "v4") << line;
    EXPECT_EQ(info->address, "127.0.0.1") << line;
    if (info->protocol == "udp") {
      const auto addrs = net_traversal::parse_candidate_raddr(line);
      ASSERT_TRUE(addrs) << line;
      EXPECT_EQ(addrs->address, "127.0.0.1");
      EXPECT_NE(addrs->port, 0);
    } else {
      EXPECT_EQ(info->protocol, "tcp") << line;
    }
  }
  EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(),
                          [](const std::string& l) { return net_traversal::candidate_info(l)->protocol == "udp"; }));
  strand.on([&] { pc.reset(); });
}

TEST(NegotiationPeers, WebrtcbinOfferGivesItsH264TypeItsOpusTypeAndItsMid) {
  if (!rtc::test::WebrtcbinPeer::available()) GTEST_SKIP() << "webrtcbin is not installed";
  rtc::test::WebrtcbinPeer wb;
  ASSERT_TRUE(
      wb.add_receiver("application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
                      "packetization-mode=(string)0,profile-level-id=(string)640c1f"));
  ASSERT_TRUE(
      wb.add_receiver("application/x-rtp,media=video,encoding-name=H264,payload=98,clock-rate=90000,"
                      "packetization-mode=(string)1,profile-level-id=(string)42e01f"));
  ASSERT_TRUE(wb.add_receiver(
      "application/x-rtp,media=audio,encoding-name=OPUS,payload=97,clock-rate=48000,encoding-params=(string)2"));
  const auto offer = wb.create_offer();
  ASSERT_TRUE(offer);

  const std::vector<CodecProfile> viewer = {CodecProfile::H265Main};
  const auto choice = codec_rtpmap(*offer, viewer, {});
  ASSERT_TRUE(choice) << *offer;
  EXPECT_EQ(choice->pt, 98) << "packetization mode 0 is never chosen";
  EXPECT_EQ(choice->codec, CodecProfile::H264ConstrainedBaseline);
  EXPECT_EQ(fmtp_param(choice->fmtp, "profile-level-id"), "42e01f");
  EXPECT_EQ(sdp_has_opus(*offer), 97) << *offer;
  const auto parsed = rtc::parse_sdp(*offer);
  ASSERT_TRUE(parsed);
  ASSERT_FALSE(parsed->media.empty());
  EXPECT_EQ(sdp_mid_check(*offer), parsed->media.front().mid);
}

}  // namespace
}  // namespace pontra::session
