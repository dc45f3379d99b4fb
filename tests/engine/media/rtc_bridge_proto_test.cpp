#include "engine/media/rtc_bridge_proto.hpp"

#include <gtest/gtest.h>

#include "engine/util/json.hpp"

namespace pontra::media {
namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(RtcBridgeProto, DescriptionDecoderTakesTheFourTypesAndNamesWhatIsWrong) {
  struct Case {
    std::string_view request;
    std::string_view error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"desc":{"type":"offer","sdp":"v=0"}})", ""},
      {R"({"desc":{"sdp":"v=0","type":"pranswer","extra":1}})", ""},
      {R"({"desc":{"type":"answer","sdp":""}})", ""},
      {R"({"desc":{"type":"rollback","sdp":""}})", ""},
      {R"({})", "missing field `desc`"},
      {R"({"desc":{"sdp":"v=0"}})", "missing field `type`"},
      {R"({"desc":{"type":"offer"}})", "missing field `sdp`"},
      {R"({"desc":{"type":"Offer","sdp":""}})",
       "unknown variant `Offer`, expected one of `offer`, `pranswer`, `answer`, `rollback`"},
      {R"({"desc":{"type":1,"sdp":""}})", "invalid type: integer `1`, expected enum RTCSdpType"},
      {R"({"desc":{"type":"offer","sdp":null}})", "invalid type: null, expected a string"},
      {R"({"desc":"v=0"})", "invalid type: string \"v=0\", expected struct RTCSessionDescription"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    auto d = decode_bridge_desc(parsed(k.request));
    if (k.error.empty()) {
      EXPECT_TRUE(d) << d.error().message;
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message, k.error);
    }
  }
  auto d = decode_bridge_desc(parsed(R"({"desc":{"type":"pranswer","sdp":"v=0\r\n"}})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, BridgeSdpType::pranswer);
  EXPECT_EQ(d->sdp, "v=0\r\n");
}

TEST(RtcBridgeProto, CandidateDecoderTakesNullsAndChecksTheLineIndexRange) {
  auto full = decode_bridge_candidate(parsed(
      R"({"candidate":{"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"uf","url":"stun:x"}})"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->candidate, "candidate:1");
  EXPECT_EQ(full->sdp_mid, "0");
  EXPECT_EQ(full->sdp_mline_index, 65535);
  EXPECT_EQ(full->username_fragment, "uf");
  EXPECT_EQ(full->url, "stun:x");

  auto nulls = decode_bridge_candidate(parsed(
      R"({"candidate":{"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null,"url":null}})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->sdp_mid, std::nullopt);
  EXPECT_EQ(nulls->sdp_mline_index, std::nullopt);

  struct Case {
    std::string_view request;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"candidate":{}})", "missing field `candidate`"},
      {R"({"candidate":{"candidate":"c","sdpMLineIndex":65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"candidate":{"candidate":"c","sdpMLineIndex":-1}})", "invalid value: integer `-1`, expected u16"},
      {R"({"candidate":{"candidate":"c","sdpMid":0}})", "invalid type: integer `0`, expected a string"},
      {R"({"candidate":{"candidate":null}})", "invalid type: null, expected a string"},
      {R"({"candidate":{"candidate":"c","url":false}})", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    auto c = decode_bridge_candidate(parsed(k.request));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, k.error);
  }
}

TEST(RtcBridgeProto, RepliesAndEventsAreCompactWithSortedMembers) {
  const json::Value id = parsed(R"({"z":1,"a":[true]})");
  EXPECT_EQ(json::write(bridge_reply_ok(parsed(R"({"sdp":"x"})"), &id)),
            R"({"ok":{"sdp":"x"},"re":{"a":[true],"z":1}})");
  EXPECT_EQ(json::write(bridge_reply_ok(json::Value(), nullptr)), R"({"ok":null,"re":null})");
  EXPECT_EQ(json::write(bridge_reply_err("brak polaczenia", nullptr)), R"({"err":"brak polaczenia","re":null})");
  EXPECT_EQ(json::write(bridge_event_ice("candidate:1 1 udp")),
            R"({"candidate":{"candidate":"candidate:1 1 udp","sdpMLineIndex":0,"sdpMid":"0"},"ev":"ice"})");
  EXPECT_EQ(json::write(bridge_event_state("connected")), R"({"ev":"state","state":"connected"})");
  EXPECT_EQ(json::write(bridge_event_track_video()), R"({"ev":"track","kind":"video"})");
  EXPECT_EQ(json::write(bridge_event_dc_open(3)), R"({"ch":3,"ev":"dc_open"})");
  EXPECT_EQ(json::write(bridge_event_dc_close(255)), R"({"ch":255,"ev":"dc_close"})");
  EXPECT_EQ(json::write(bridge_event_dc_msg(1, "a\"b")), R"({"ch":1,"data":"a\"b","ev":"dc_msg"})");
  EXPECT_EQ(json::write(bridge_event_dc_sent(0, 0)), R"({"ch":0,"ev":"dc_sent","n":0})");
}

TEST(RtcBridgeProto, VideoFramesPackThePlanesTightly) {
  // A 3x3 picture: the 9-byte head, 9 bytes of Y, 2x2 of U and of V, read from padded rows.
  const std::uint8_t y[] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
  const std::uint8_t u[] = {10, 11, 0xEE, 12, 13, 0xEE};
  const std::uint8_t v[] = {20, 21, 0xEE, 22, 23, 0xEE};
  const Bytes f = video_frame(3, 3, {y, 4}, {u, 3}, {v, 3});
  EXPECT_EQ(f, (Bytes{0, 3, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 20, 21, 22, 23}));
  struct Size {
    std::uint32_t w, h;
    std::size_t bytes;
  };
  for (const auto& s : {Size{3, 3, 26}, Size{1, 1, 12}, Size{0, 0, 9}, Size{1920, 1080, 9 + 1920 * 1080 * 3 / 2},
                        Size{5, 2, 9 + 10 + 2 * 3 * 1}}) {
    EXPECT_EQ(video_frame_size(s.w, s.h), s.bytes) << s.w << "x" << s.h;
  }
  const Bytes wide(258 * 2, 7);
  const Bytes big = video_frame(258, 1, {wide.data(), 258}, {wide.data(), 129}, {wide.data(), 129});
  EXPECT_EQ(Bytes(big.begin() + 1, big.begin() + 9), (Bytes{2, 1, 0, 0, 1, 0, 0, 0})) << "little-endian sizes";

  const Bytes msg{0xFF, 0, 'x'};
  EXPECT_EQ(dc_binary_frame(7, msg), std::string("\x01\x07\xFF\x00x", 5));
  EXPECT_EQ(dc_binary_frame(255, {}), std::string("\x01\xFF", 2));
}

}  // namespace
}  // namespace pontra::media
