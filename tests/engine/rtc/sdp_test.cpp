// Session descriptions: what the writer emits reads back the same, descriptions written by other stacks read,
// malformed ones are refused with the line that failed, and the negotiation helpers keep the right codecs.

#include "engine/rtc/sdp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/rtc/peer_connection.hpp"
#include "engine/rtc/peer_connection_sdp.hpp"

namespace pontra::rtc {
namespace {

Fingerprint sample_fingerprint() {
  Fingerprint fp;
  fp.algorithm = "sha-256";
  for (int i = 0; i < 32; ++i) fp.digest.push_back(static_cast<std::uint8_t>(i * 7));
  return fp;
}

MediaSection with_transport(MediaSection m) {
  m.ice_ufrag = "abcd";
  m.ice_pwd = "0123456789abcdefghijkl";
  m.fingerprints = {sample_fingerprint()};
  m.setup = "actpass";
  return m;
}

// The viewer's offer: receive-only video with five H.264 payload types, audio, and the data-channel section.
SessionDescription viewer_offer() {
  SessionDescription sdp;
  sdp.session_id = 4611686018427387903ULL;
  sdp.session_version = 2;
  MediaSection video;
  video.kind = SectionKind::video;
  video.protocol = "UDP/TLS/RTP/SAVPF";
  video.mid = "0";
  video.direction = Direction::recvonly;
  video.rtcp_rsize = true;
  video.codecs = viewer_video_codecs();
  video.extensions = default_rtp_extensions();
  video.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host"};
  MediaSection audio;
  audio.kind = SectionKind::audio;
  audio.protocol = "UDP/TLS/RTP/SAVPF";
  audio.mid = "1";
  audio.direction = Direction::sendrecv;
  audio.codecs = {opus_codec()};
  audio.msid_stream = "krv";
  audio.msid_track = "mic";
  audio.ssrcs = {12345678};
  audio.cname = "cname1";
  MediaSection data;
  data.kind = SectionKind::application;
  data.protocol = "UDP/DTLS/SCTP";
  data.mid = "2";
  data.sctp_port = 5000;
  data.max_message_size = 262144;
  data.end_of_candidates = true;
  sdp.media = {with_transport(video), with_transport(audio), with_transport(data)};
  sdp.bundle = {"0", "1", "2"};
  return sdp;
}

TEST(Sdp, WrittenDescriptionReadsBackUnchanged) {
  const SessionDescription sdp = viewer_offer();
  const std::string text = write_sdp(sdp);
  auto back = parse_sdp(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, sdp);
  EXPECT_EQ(write_sdp(*back), text);
  // The viewer's codec lines in the order it writes them.
  EXPECT_NE(text.find("m=video 9 UDP/TLS/RTP/SAVPF 102 104 106 108 110\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 transport-cc\r\n"
                      "a=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
                      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("a=recvonly\r\n"), std::string::npos);
  EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=max-message-size:262144\r\n"), std::string::npos);
}

TEST(Sdp, ASectionRejectedForWantOfACodecStillReads) {
  SessionDescription sdp = viewer_offer();
  sdp.media[1].port = 0;
  sdp.media[1].codecs.clear();
  sdp.media[1].msid_stream.clear();
  sdp.media[1].msid_track.clear();
  sdp.media[1].ssrcs.clear();
  sdp.media[1].cname.clear();
  const std::string text = write_sdp(sdp);
  EXPECT_NE(text.find("m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n"), std::string::npos) << text;
  auto back = parse_sdp(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->media[1].port, 0);
}

// Another stack's answer: session-level transport attributes, LF line ends, unknown attributes, "*" feedback, an
// extmap with a direction, and the older SCTP form.
TEST(Sdp, ReadsOtherWritersForms) {
  const std::string text =
      "v=0\n"
      "o=- 1 0 IN IP4 0.0.0.0\n"
      "s=-\n"
      "i=some session\n"
      "t=0 0\n"
      "a=group:BUNDLE video0 data1\n"
      "a=ice-ufrag:wxyz\n"
      "a=ice-pwd:ABCDEFGHIJKLMNOPQRSTUVWX\n"
      "a=fingerprint:sha-256 "
      "00:07:0E:15:1C:23:2A:31:38:3F:46:4D:54:5B:62:69:70:77:7E:85:8C:93:9A:A1:A8:AF:B6:BD:C4:CB:D2:D9\n"
      "a=setup:active\n"
      "a=ice-options:trickle\n"
      "a=x-unknown:thing\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 108\n"
      "c=IN IP4 0.0.0.0\n"
      "b=AS:2000\n"
      "a=mid:video0\n"
      "a=sendonly\n"
      "a=extmap:4/sendrecv http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n"
      "a=rtpmap:108 h264/90000\n"
      "a=rtcp-fb:* nack\n"
      "a=fmtp:108 profile-level-id=42e01f;packetization-mode=1\n"
      "a=ssrc:99 cname:x\n"
      "a=ssrc:99 msid:s t\n"
      "a=rtcp-mux\n"
      "m=application 9 DTLS/SCTP 5000\n"
      "a=mid:data1\n"
      "a=sctpmap:5000 webrtc-datachannel 1024\n";
  auto sdp = parse_sdp(text);
  ASSERT_TRUE(sdp) << sdp.error().message;
  ASSERT_EQ(sdp->media.size(), 2u);
  const MediaSection& v = sdp->media[0];
  EXPECT_EQ(v.ice_ufrag, "wxyz");
  EXPECT_EQ(v.setup, "active");
  EXPECT_TRUE(v.ice_trickle);
  EXPECT_EQ(v.direction, Direction::sendonly);
  EXPECT_EQ(v.extensions, (std::vector<SdpExtmap>{{4, default_rtp_extensions()[3].uri}}));
  ASSERT_EQ(v.codecs.size(), 1u);
  EXPECT_EQ(v.codecs[0].feedback, (std::vector<RtcpFeedback>{{"nack", ""}}));
  EXPECT_EQ(v.ssrcs, (std::vector<std::uint32_t>{99}));
  EXPECT_EQ(sdp->media[1].sctp_port, 5000);
  EXPECT_FALSE(sdp->media[1].max_message_size);
  EXPECT_EQ(bundle_transport(*sdp), &sdp->media[0]);
}

TEST(Sdp, MalformedDescriptionsAreRefused) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  struct Case {
    const char* what;
    std::string text;
    const char* error_part;
  };
  const Case cases[] = {
      {"empty", "", "lacks"},
      {"not v first", "o=- 1 1 IN IP4 0.0.0.0\r\n", "v=0"},
      {"wrong version", "v=1\r\n", "v=0"},
      {"o without six fields", "v=0\r\no=- 1 1\r\ns=-\r\nt=0 0\r\n", "six fields"},
      {"session id not a number", "v=0\r\no=- x 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "numbers"},
      {"no t line", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=video 9 RTP/SAVPF 96\r\n", "t="},
      {"not type=value", head + "garbage\r\n", "type=value"},
      {"control character", head + "a=mid:\x01\r\n", "control"},
      {"unknown media", head + "m=text 9 RTP/AVP 96\r\n", "unknown media"},
      {"port not a number", head + "m=video x UDP/TLS/RTP/SAVPF 96\r\n", "port"},
      {"payload type over 127", head + "m=video 9 UDP/TLS/RTP/SAVPF 200\r\n", "payload type"},
      {"m line too short", head + "m=video 9 UDP/TLS/RTP/SAVPF\r\n", "formats"},
      {"application not SCTP", head + "m=application 9 UDP/TLS/RTP/SAVPF 96\r\n", "SCTP"},
      {"rtpmap for unlisted type", head + video + "a=rtpmap:97 VP8/90000\r\n", "not on the m= line"},
      {"rtpmap without clock rate", head + video + "a=rtpmap:96 VP8\r\n", "rtpmap"},
      {"rtpmap clock rate zero", head + video + "a=rtpmap:96 VP8/0\r\n", "clock rate"},
      {"fmtp for unlisted type", head + video + "a=fmtp:97 x=1\r\n", "not on the m= line"},
      {"rtcp-fb without a type", head + video + "a=rtcp-fb:96\r\n", "rtcp-fb"},
      {"payload type twice", head + "m=video 9 UDP/TLS/RTP/SAVPF 96 96\r\n", "twice"},
      {"extmap id zero", head + video + "a=extmap:0 urn:x\r\n", "extmap"},
      {"extmap id twice", head + video + "a=extmap:1 urn:x\r\na=extmap:1 urn:y\r\n", "twice"},
      {"bad fingerprint", head + video + "a=fingerprint:sha-256 AB:CD\r\n", "fingerprint"},
      {"bad setup", head + video + "a=setup:sideways\r\n", "setup"},
      {"ice-ufrag with a blank", head + video + "a=ice-ufrag:ab cd\r\n", "ice-ufrag"},
      {"sctp-port zero", head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:0\r\n", "sctp-port"},
      {"max-message-size not a number",
       head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:big\r\n", "max-message-size"},
      {"ssrc not a number", head + video + "a=ssrc:x cname:y\r\n", "ssrc"},
      {"BUNDLE names a missing mid", head + "a=group:BUNDLE 0 1\r\n" + video + "a=mid:0\r\n", "BUNDLE"},
      {"second s line", head + "s=again\r\n", "twice"},
      {"too large", head + std::string(kMaxSdpBytes, 'a'), "too large"},
  };
  for (const auto& c : cases) {
    auto r = parse_sdp(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.what << ": " << r.error().message;
  }
}

// Every prefix of a sound description reads or fails cleanly (the sanitizers watch); the whole one reads.
TEST(Sdp, EveryLinePrefixReadsOrFailsCleanly) {
  const std::string text = write_sdp(viewer_offer());
  for (std::size_t at = 0; at <= text.size(); ++at) {
    auto r = parse_sdp(std::string_view(text).substr(0, at));
    if (at == text.size()) {
      EXPECT_TRUE(r);
    }
  }
}

TEST(Sdp, DescriptionTypes) {
  EXPECT_EQ(parse_sdp_type("offer").value(), SdpType::offer);
  EXPECT_EQ(parse_sdp_type("answer").value(), SdpType::answer);
  auto pr = parse_sdp_type("pranswer");
  ASSERT_FALSE(pr);
  EXPECT_NE(pr.error().message.find("\"pranswer\""), std::string::npos);
  auto rb = parse_sdp_type("rollback");
  ASSERT_FALSE(rb);
  EXPECT_NE(rb.error().message.find("\"rollback\""), std::string::npos);
  EXPECT_FALSE(parse_sdp_type("Offer"));
}

TEST(Sdp, AnswerDirections) {
  struct Case {
    Direction offered;
    bool send, recv;
    Direction answer;
  };
  const Case cases[] = {
      {Direction::recvonly, true, true, Direction::sendonly}, {Direction::recvonly, false, true, Direction::inactive},
      {Direction::sendrecv, true, true, Direction::sendrecv}, {Direction::sendrecv, false, true, Direction::recvonly},
      {Direction::sendonly, true, true, Direction::recvonly}, {Direction::inactive, true, true, Direction::inactive},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_direction(c.offered, c.send, c.recv), c.answer) << direction_name(c.offered);
}

// The host registers the one H.264 codec it chose from the offer; the answer keeps the offered entries of that
// profile with the feedback both sides have, in the offer's order.
TEST(Sdp, AnswerCodecsFollowTheOffer) {
  RtpCodec host = viewer_video_codecs()[3];  // 108, 42e01f (constrained baseline)
  host.feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  auto kept = answer_codecs(viewer_video_codecs(), {host});
  // 110 (42001f) is plain baseline: its constraint flags differ, so it is another profile.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].payload_type, 108);
  EXPECT_EQ(kept[0].feedback, (std::vector<RtcpFeedback>{{"transport-cc", ""}, {"nack", ""}, {"nack", "pli"}}));
  EXPECT_TRUE(answer_codecs(viewer_video_codecs(), {opus_codec()}).empty());
}

TEST(Sdp, CodecCompatibility) {
  RtpCodec a = viewer_video_codecs()[0];
  RtpCodec b = a;
  b.fmtp = "profile-level-id=640c2a;packetization-mode=1";  // another level only
  EXPECT_TRUE(codecs_compatible(a, b));
  b.fmtp = "profile-level-id=640c1f";  // packetization mode 0
  EXPECT_FALSE(codecs_compatible(a, b));
  EXPECT_TRUE(codecs_compatible(opus_codec(96), opus_codec(111)));
  RtpCodec mono = opus_codec();
  mono.channels = 1;
  EXPECT_FALSE(codecs_compatible(opus_codec(), mono));
}

TEST(Sdp, CandidateLines) {
  auto c =
      read_candidate_line("candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 0.0.0.0 rport 0");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, CandidateType::srflx);
  EXPECT_EQ(c->address, "203.0.113.7");
  EXPECT_EQ(c->port, 46154);
  auto t = read_candidate_line("a=candidate:1 1 TCP 2105524479 127.0.0.1 9 typ host tcptype active");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->protocol, CandidateProtocol::tcp);
  EXPECT_EQ(t->tcp_type, "active");
  EXPECT_FALSE(read_candidate_line("candidate:1 1 udp 1 127.0.0.1 9 type host"));
  EXPECT_FALSE(read_candidate_line("candidate:1 1 sctp 1 127.0.0.1 9 typ host"));
  EXPECT_FALSE(read_candidate_line("candidate:1 1 udp 1 127.0.0.1 99999 typ host"));
}

}  // namespace
}  // namespace pontra::rtc
