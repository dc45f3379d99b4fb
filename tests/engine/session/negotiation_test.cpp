#include "engine/session/negotiation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/util/json.hpp"

namespace pontra::session {
namespace {

using capture::HwEncoderInfo;
using CP = CodecProfile;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(ViewerCaps, KeepsFourKnownNamesAndOnlyInHighQualityMode) {
  const auto with = parse(R"({"hq": true, "codecs": ["hevc", "foo", 5, "AV1", "h265", "av1"]})");
  EXPECT_EQ(parse_viewer_caps(&with), (ViewerCaps{{CP::H265Main, CP::Av1Main, CP::H265Main, CP::Av1Main}, true}));
  const auto without = parse(R"({"hq": false, "codecs": ["hevc"]})");
  EXPECT_EQ(parse_viewer_caps(&without), ViewerCaps{});
  const auto truthy = parse(R"({"hq": 1, "codecs": ["hevc"]})");
  EXPECT_EQ(parse_viewer_caps(&truthy), ViewerCaps{});
  const auto no_list = parse(R"({"hq": true, "codecs": "hevc"})");
  EXPECT_EQ(parse_viewer_caps(&no_list), (ViewerCaps{{}, true}));
  const auto not_object = parse("[1]");
  EXPECT_EQ(parse_viewer_caps(&not_object), ViewerCaps{});
  EXPECT_EQ(parse_viewer_caps(nullptr), ViewerCaps{});
}

std::string h264(int pt, std::string_view fmtp) {
  return "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\na=fmtp:" + std::to_string(pt) + " " + std::string(fmtp) +
         "\r\n";
}
std::string plid(std::string_view id) {
  return "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + std::string(id);
}

TEST(CodecChoice, TableOfOffers) {
  const std::vector<HwEncoderInfo> both = {{3840, 2160, CP::H265Main}, {3840, 2160, CP::Av1Main}};
  const std::vector<HwEncoderInfo> av1_only = {{1920, 1080, CP::Av1Main}};
  const std::string hevc =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 98 100\r\n"
      "a=rtpmap:96 H265/90000\r\na=fmtp:96 profile-id=2\r\n"
      "a=rtpmap:98 h265/90000\r\na=fmtp:98 level-id=93\r\n"
      "a=rtpmap:100 AV1/90000\r\na=fmtp:100 profile=1\r\n";
  struct Case {
    std::string name;
    std::string sdp;
    std::vector<CP> viewer;
    std::vector<HwEncoderInfo> hardware;
    std::optional<VideoChoice> want;
  };
  const std::vector<Case> cases = {
      {"High over Constrained Baseline",
       h264(100, plid("42e01f")) + h264(101, plid("64001f")),
       {},
       {},
       VideoChoice{plid("64001f"), 101, CP::H264High}},
      {"Constrained High ranks 5",
       h264(100, plid("640c1f")) + h264(101, plid("64001f")),
       {},
       {},
       VideoChoice{plid("640c1f"), 100, CP::H264High}},
      {"a tie goes to the later type",
       h264(100, plid("42e01f")) + h264(101, plid("42e01f")),
       {},
       {},
       VideoChoice{plid("42e01f"), 101, CP::H264ConstrainedBaseline}},
      {"Main, and Baseline ranks below Constrained Baseline",
       h264(97, plid("42001f")) + h264(99, plid("4d001f")),
       {},
       {},
       VideoChoice{plid("4d001f"), 99, CP::H264Main}},
      {"packetization mode 0 is never chosen",
       h264(100, "packetization-mode=0;profile-level-id=640c1f"),
       {},
       {},
       std::nullopt},
      {"no packetization mode", h264(100, "profile-level-id=42e01f"), {}, {}, std::nullopt},
      {"the first packetization mode decides",
       h264(100, "packetization-mode=0;packetization-mode=1;profile-level-id=42e01f"),
       {},
       {},
       std::nullopt},
      {"an unknown profile", h264(100, plid("58001f")), {}, {}, std::nullopt},
      {"a short profile-level-id", h264(100, plid("42e")), {}, {}, std::nullopt},
      {"upper-case hex", h264(100, plid("4D001F")), {}, {}, VideoChoice{plid("4D001F"), 100, CP::H264Main}},
      {"a plus in front of a hex digit",
       h264(101, plid("42+41f")),
       {},
       {},
       VideoChoice{plid("42+41f"), 101, CP::H264ConstrainedBaseline}},
      {"a plus cannot make a known profile", h264(101, plid("+4e01f")), {}, {}, std::nullopt},
      {"without fmtp nothing reads", "a=rtpmap:100 H264/90000\r\n", {}, {}, std::nullopt},
      {"the later fmtp of a type replaces the earlier",
       "a=rtpmap:100 H264/90000\na=fmtp:100 " + plid("42e01f") + "\na=fmtp:100 packetization-mode=0\n",
       {},
       {},
       std::nullopt},
      {"payload types with a plus read, a lone plus skips its line",
       "a=rtpmap:+100 H264/90000\na=fmtp:+100 " + plid("42e01f") + "\na=rtpmap:+ H264/90000\na=fmtp:+ " +
           plid("640c1f") + "\na=rtpmap:300 H264/90000\n",
       {},
       {},
       VideoChoice{plid("42e01f"), 100, CP::H264ConstrainedBaseline}},
      {"H.265 asked without hardware gives H.264",
       hevc + h264(102, plid("42e01f")),
       {CP::H265Main},
       av1_only,
       VideoChoice{plid("42e01f"), 102, CP::H264ConstrainedBaseline}},
      {"profile-id 2 is skipped for the next H.265 type",
       hevc,
       {CP::H265Main},
       both,
       VideoChoice{"level-id=93", 98, CP::H265Main}},
      {"AV1 first when the viewer lists it first",
       "a=rtpmap:45 AV1/90000\n" + hevc.substr(hevc.find("a=rtpmap:98")),
       {CP::Av1Main, CP::H265Main},
       both,
       VideoChoice{"", 45, CP::Av1Main}},
      {"AV1 profile 1 does not fit, H.265 does",
       hevc,
       {CP::Av1Main, CP::H265Main},
       both,
       VideoChoice{"level-id=93", 98, CP::H265Main}},
      {"an empty offer", "", {CP::H265Main}, both, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codec_rtpmap(c.sdp, c.viewer, c.hardware), c.want) << c.name;
}

TEST(CodecChoice, DefaultIsConstrainedBaselineOn102) {
  EXPECT_EQ(default_video_choice(),
            (VideoChoice{"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 102,
                         CP::H264ConstrainedBaseline}));
}

TEST(FmtpParam, MatchesTheWholeKeyOfTrimmedPieces) {
  EXPECT_EQ(fmtp_param(" a=1 ; profile-id = 2;profile-id=3", "profile-id"), "3");
  EXPECT_EQ(fmtp_param("xprofile=1; profile= 7 ;profile=9", "profile"), "7");
  EXPECT_EQ(fmtp_param("profile", "profile"), std::nullopt);
  EXPECT_EQ(fmtp_param("", "profile"), std::nullopt);
}

TEST(CodecRecords, VideoFeedbackAndOpusParameters) {
  const auto video = codec_mime(CP::H265Main, "profile-id=1");
  EXPECT_EQ(codec_mime_type(CP::H265Main), "video/H265");
  EXPECT_EQ(codec_mime_type(CP::Av1Main), "video/AV1");
  EXPECT_EQ(codec_mime_type(CP::H264High), "video/H264");
  EXPECT_EQ(video.name, "H265");
  EXPECT_EQ(video.clock_rate, 90000u);
  EXPECT_EQ(video.channels, 0);
  EXPECT_EQ(video.fmtp, "profile-id=1");
  EXPECT_EQ(video.feedback,
            (std::vector<rtc::RtcpFeedback>{{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}}));

  const auto opus = opus_codec_params(109);
  EXPECT_EQ(opus.payload_type, 109);
  EXPECT_EQ(opus.name, "opus");
  EXPECT_EQ(opus.clock_rate, 48000u);
  EXPECT_EQ(opus.channels, 2);
  EXPECT_EQ(opus.fmtp, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1");
  EXPECT_TRUE(opus.feedback.empty());
}

TEST(SdpReaders, OpusOnlyInAudioSectionsAndTheFirstMid) {
  struct Case {
    std::string name;
    std::string sdp;
    std::optional<std::uint8_t> opus;
  };
  const std::vector<Case> cases = {
      {"upper case in audio", "m=audio 9 RTP 96\r\na=rtpmap:96 OPUS/48000/2\r\n", 96},
      {"the same line in video", "m=video 9 RTP 96\r\na=rtpmap:96 OPUS/48000/2\r\n", std::nullopt},
      {"before any section", "a=rtpmap:96 opus/48000/2\r\nm=audio 9 RTP 96\r\n", std::nullopt},
      {"a later audio section", "m=video 9 RTP 1\na=rtpmap:1 opus/48000/2\nm=audio 9 RTP 2\na=rtpmap:2 opus/48000/2\n",
       2},
      {"another rate", "m=audio 9 RTP 1\na=rtpmap:1 opus/16000/1\n", std::nullopt},
      {"an unreadable type skips its line", "m=audio 9 RTP 1\na=rtpmap:x opus/48000/2\na=rtpmap:+111 opus/48000/2\n",
       111},
      {"\"m=audio\" without a blank is no audio section", "m=audiox\na=rtpmap:1 opus/48000/2\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp_has_opus(c.sdp), c.opus) << c.name;

  EXPECT_EQ(sdp_mid_check("v=0\r\n  a=mid: video0 \r\na=mid:1\r\n"), "video0");
  EXPECT_EQ(sdp_mid_check("v=0\r\na=midx\r\n"), std::nullopt);
}

TEST(CodecChoiceLine, NamesBothListsInHighQualityModeOnly) {
  const std::vector<HwEncoderInfo> hw = {{3840, 2160, CP::H265Main}};
  const VideoChoice hevc{"", 98, CP::H265Main};
  EXPECT_EQ(video_choice_line("s1", hevc, {{CP::H265Main, CP::Av1Main}, true}, hw),
            "sesja s1: H265 Main (PT 98), tryb wysokiej jakosci, podglad [Hevc, Av1], host [HwCodec { profile: Hevc, "
            "max: (3840, 2160) }]");
  EXPECT_EQ(video_choice_line("s1", default_video_choice(), {}, {}), "sesja s1: H264 Constrained Baseline (PT 102)");
  EXPECT_EQ(video_choice_line("s1", default_video_choice(), {{}, true}, {}),
            "sesja s1: H264 Constrained Baseline (PT 102), tryb wysokiej jakosci, podglad [], host []");
}

struct RouterPort : ::testing::Test {
  std::shared_ptr<net_traversal::UpnpState> state = std::make_shared<net_traversal::UpnpState>();
  std::vector<net_traversal::SocketAddress> used;

  std::shared_ptr<net_traversal::PortLease> lease(bool manual, bool mapped) {
    net_traversal::upnp_set_port(*state, 40000, manual);
    if (mapped) net_traversal::upnp_set_status(*state, net_traversal::UpnpStatus::mapped({"198.51.100.4", 40000}));
    return net_traversal::upnp_acquire(state);
  }
};

const std::string kSrflx = "candidate:2 1 udp 1686052607 203.0.113.7 51000 typ srflx raddr 192.168.1.5 rport 40000";

TEST_F(RouterPort, HandForwardedPortAnnouncesTheSrflxAddressOnceOnTheLeasedPort) {
  EXPECT_FALSE(upnp_candidate(nullptr, kSrflx, used));
  EXPECT_FALSE(upnp_candidate(nullptr, std::nullopt, used));

  auto l = lease(true, false);
  ASSERT_TRUE(l);
  auto c = upnp_candidate(l.get(), kSrflx, used);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->line, "candidate:krvmap 1 udp 1694361855 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 40000");
  EXPECT_EQ(c->source, "port reczny");
  EXPECT_FALSE(upnp_candidate(l.get(), kSrflx, used)) << "an address already announced";

  used.clear();
  EXPECT_FALSE(upnp_candidate(l.get(), "candidate:2 1 udp 1 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0", used))
      << "the srflx port already is the forwarded one";
  EXPECT_FALSE(upnp_candidate(l.get(), "candidate:1 1 udp 1 192.168.1.5 5000 typ host raddr 0.0.0.0 rport 0", used));
  EXPECT_FALSE(upnp_candidate(l.get(), "candidate:1 1 udp 1 203.0.113.7 5000", used)) << "unreadable";
  EXPECT_FALSE(upnp_candidate(l.get(), std::nullopt, used)) << "a hand-forwarded port has no mapped address";
  EXPECT_TRUE(used.empty());
}

TEST_F(RouterPort, UpnpMappingAnnouncesTheRoutersExternalAddress) {
  auto l = lease(false, true);
  ASSERT_TRUE(l);
  EXPECT_FALSE(upnp_candidate(l.get(), kSrflx, used)) << "a local candidate counts only for a hand-forwarded port";
  auto c = upnp_candidate(l.get(), std::nullopt, used);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->line, "candidate:krvmap 1 udp 1694361855 198.51.100.4 40000 typ srflx raddr 0.0.0.0 rport 40000");
  EXPECT_EQ(c->source, "UPnP");
  EXPECT_FALSE(upnp_candidate(l.get(), std::nullopt, used));
}

}  // namespace
}  // namespace pontra::session
