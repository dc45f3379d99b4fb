// The viewer's native peer connection: the offer it builds and how it reads the page's configuration, then the
// whole road through the bridge, with the real WebSocket client as the page and an in-process host peer
// connection on 127.0.0.1 sending H.264 encoded at test time.

#include "engine/media/bridge_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "bridge_road.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/h264_rtp.hpp"
#include "engine/rtc/rtp_packet.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/json.hpp"
#include "h264_stream.hpp"
#include "opus_tone.hpp"
#include "pacat_stub.hpp"
#include "pc_pair.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/signal_server.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/turn_server.hpp"

namespace pontra::media {
namespace {

// ---- the offer and the page's configuration ------------------------------------------------------------------

TEST(BridgePeerConfig, IceServersAndPolicyFromThePagesConfig) {
  BridgePeerDeps deps;
  deps.local_addresses = {"127.0.0.1"};
  auto none = bridge_pc_config(parse(R"({"op":"offer"})"), deps);
  EXPECT_TRUE(none.ice_servers.empty());
  EXPECT_FALSE(none.relay_only);
  EXPECT_EQ(none.local_addresses, deps.local_addresses);
  EXPECT_TRUE(none.rtp.transport_cc);

  auto c = bridge_pc_config(parse(R"({"config":{"iceServers":[
      {"urls":["turn:a:3478","stun:b",5],"username":"u","credential":"p"},
      {"urls":"stun:single","username":7},
      "not an object"],"iceTransportPolicy":"relay"}})"),
                            deps);
  ASSERT_EQ(c.ice_servers.size(), 3u);
  EXPECT_EQ(c.ice_servers[0].urls, (std::vector<std::string>{"turn:a:3478", "stun:b"}));
  EXPECT_EQ(c.ice_servers[0].username, "u");
  EXPECT_EQ(c.ice_servers[0].credential, "p");
  EXPECT_TRUE(c.ice_servers[1].urls.empty()) << "a single string gives no URL";
  EXPECT_EQ(c.ice_servers[1].username, "");
  EXPECT_TRUE(c.ice_servers[2].urls.empty());
  EXPECT_TRUE(c.relay_only);

  for (const char* policy : {R"("Relay")", R"("all")", "1", "null"}) {
    SCOPED_TRACE(policy);
    auto p = bridge_pc_config(parse(std::string(R"({"config":{"iceTransportPolicy":)") + policy + "}}"), deps);
    EXPECT_FALSE(p.relay_only);
  }
}

TEST(BridgePeerConfig, ChannelsTakeIndexesByStringElementsAndOnlyPtrIsUnreliable) {
  auto o = bridge_channel_options(parse(R"({"channels":["control",7,"ptr","PTR","ptrs"]})"));
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].label, "control");
  EXPECT_EQ(o[1].label, "ptr") << "the number takes no index";
  EXPECT_FALSE(o[1].ordered);
  EXPECT_EQ(o[1].max_retransmits, 0u);
  EXPECT_FALSE(o[1].max_packet_life_ms);
  EXPECT_TRUE(o[1].protocol.empty());
  for (std::size_t i : {0u, 2u, 3u}) {
    EXPECT_TRUE(o[i].ordered) << o[i].label;
    EXPECT_FALSE(o[i].max_retransmits) << o[i].label;
    EXPECT_FALSE(o[i].max_packet_life_ms) << o[i].label;
  }
  EXPECT_TRUE(bridge_channel_options(parse(R"({"channels":"control"})")).empty());
}

// The lines of the SDP section that starts with `m=<kind>`.
std::vector<std::string> section(const std::string& sdp, std::string_view kind) {
  std::vector<std::string> out;
  bool in = false;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    const auto end = sdp.find("\r\n", pos);
    std::string line = sdp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? sdp.size() : end + 2;
    if (line.rfind("m=", 0) == 0) in = line.rfind("m=" + std::string(kind), 0) == 0;
    if (in) out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> matching(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

TEST(BridgePeerOffer, FixedCodecTableReceiveOnlyVideoAudioBothWaysAndTheChannelsSection) {
  rt::Runtime runtime{rt::Runtime::Options{.workers = 1}};
  auto [event_tx, event_rx] = rt::Channel<std::string>();
  auto [binary_tx, binary_rx] = rt::BoundedChannel<net::WsMessage>(4);
  auto slot = std::make_shared<FrameSlot>(rt::BoundedSender<FrameWake>());
  std::promise<Result<BuiltPeer>> done;
  BridgePeerDeps deps;
  deps.local_addresses = {"127.0.0.1"};
  const json::Value request = parse(R"({"op":"offer","channels":["control",7,"ptr"]})");
  // Named: the coroutine reads its captures after the first suspension.
  auto body = [&]() -> rt::Awaitable<void> {
    auto built = co_await rtc_bridge_build_pc(request, event_tx, binary_tx, slot, deps);
    if (built) co_await built->conn.peer->close();
    done.set_value(std::move(built));
  };
  runtime.spawn(body());
  auto built = done.get_future().get();
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->conn.channels.size(), 2u);
  const std::string& sdp = built->sdp;

  const auto video = section(sdp, "video");
  ASSERT_FALSE(video.empty()) << sdp;
  EXPECT_TRUE(std::regex_search(video[0], std::regex(" 102 104 106 108 110$"))) << video[0];
  EXPECT_EQ(
      matching(video, "a=fmtp:"),
      (std::vector<std::string>{"a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f",
                                "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
                                "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
                                "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                "a=fmtp:110 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"}));
  EXPECT_EQ(matching(video, "a=rtcp-fb:102"),
            (std::vector<std::string>{"a=rtcp-fb:102 goog-remb", "a=rtcp-fb:102 transport-cc", "a=rtcp-fb:102 ccm fir",
                                      "a=rtcp-fb:102 nack", "a=rtcp-fb:102 nack pli"}));
  EXPECT_EQ(matching(video, "a=rtpmap:").size(), 5u) << "no RTX or FEC";
  EXPECT_EQ(matching(video, "a=recvonly").size(), 1u);
  EXPECT_EQ(matching(video, "a=mid:"), std::vector<std::string>{"a=mid:0"});

  const auto audio = section(sdp, "audio");
  ASSERT_FALSE(audio.empty()) << sdp;
  EXPECT_TRUE(std::regex_search(audio[0], std::regex(" 111$"))) << audio[0];
  EXPECT_EQ(matching(audio, "a=rtpmap:"), std::vector<std::string>{"a=rtpmap:111 opus/48000/2"});
  // Both ways: the host's sound comes in, the technician's voice goes out on a stream of the viewer's own.
  EXPECT_EQ(matching(audio, "a=sendrecv").size(), 1u);
  EXPECT_EQ(matching(audio, "a=msid:krv-audio audio").size(), 1u);
  const auto ssrcs = matching(audio, "a=ssrc:");
  ASSERT_FALSE(ssrcs.empty()) << sdp;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ssrcs[0], m, std::regex("^a=ssrc:([0-9]+) "))) << ssrcs[0];
  EXPECT_EQ(std::stoull(m[1]) % 2, 1u) << "an odd SSRC";
  EXPECT_EQ(matching(audio, "a=mid:"), std::vector<std::string>{"a=mid:1"});

  const auto data = section(sdp, "application");
  ASSERT_FALSE(data.empty()) << sdp;
  EXPECT_EQ(matching(data, "a=mid:"), std::vector<std::string>{"a=mid:2"});
  runtime.stop(5s);
}

// A channel's index travels as one byte: an offer that asks for more channels than one byte can name fails,
// rather than give two channels the same index.
TEST(BridgePeerOffer, MoreChannelsThanOneByteCanNameFailTheOffer) {
  rt::Runtime runtime{rt::Runtime::Options{.workers = 1}};
  auto [event_tx, event_rx] = rt::Channel<std::string>();
  auto [binary_tx, binary_rx] = rt::BoundedChannel<net::WsMessage>(4);
  auto slot = std::make_shared<FrameSlot>(rt::BoundedSender<FrameWake>());
  BridgePeerDeps deps;
  deps.local_addresses = {"127.0.0.1"};
  for (const std::size_t count : {std::size_t{256}, std::size_t{257}}) {
    SCOPED_TRACE(count);
    json::Value labels = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) labels.push(json::Value("c" + std::to_string(i)));
    json::Value request = json::Value::object();
    request.add("op", "offer");
    request.add("channels", std::move(labels));
    std::promise<Result<std::size_t>> done;
    auto body = [&]() -> rt::Awaitable<void> {
      auto built = co_await rtc_bridge_build_pc(request, event_tx, binary_tx, slot, deps);
      if (!built) {
        done.set_value(fail(std::move(built).error()));
        co_return;
      }
      co_await built->conn.peer->close();
      done.set_value(built->conn.channels.size());
    };
    runtime.spawn(body());
    auto got = done.get_future().get();
    if (count == 256) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, 256u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "za duzo kanalow danych: 257 (najwyzej 256)");
    }
  }
  runtime.stop(5s);
}

// ---- the road through the bridge ---------------------------------------------------------------------------------

TEST_F(BridgeRoad, TheHostsScreenReachesThePageAndALostPacketBringsAFreshKeyFrame) {
  ASSERT_NO_FATAL_FAILURE(connect(R"(["control"])", test::debian_openh264()));
  test::RampEncoder enc(kWidth, kHeight);
  ASSERT_TRUE(enc.ok());

  ASSERT_NO_FATAL_FAILURE(send_unit(enc.next(true)));
  pump([&] { return !page_seen.frames.empty(); });
  const auto track = std::find(page_seen.order.begin(), page_seen.order.end(), "ev:track");
  const auto frame = std::find(page_seen.order.begin(), page_seen.order.end(), "frame");
  ASSERT_NE(track, page_seen.order.end());
  EXPECT_LT(track, frame) << "the track event comes before its first frame";
  EXPECT_TRUE(has_event(R"({"ev":"track","kind":"video"})"));
  expect_picture(page_seen.frames.back(), enc.last());
  request(R"({"op":"frame_ack"})");

  // The first packet of a P frame lost on the way: the hole is given up, a key frame is asked for and the host's
  // fresh IDR is shown.
  const int before = plis();
  ASSERT_NO_FATAL_FAILURE(send_unit(enc.next(false), {0}));
  // The host goes on sending as it would; each round of the reader may send the request once it is due.
  bool asked = false;
  for (int i = 0; i < 100 && !asked; ++i) {
    ASSERT_NO_FATAL_FAILURE(send_unit(enc.next(false)));
    std::unique_lock lock(journal.mu);
    asked = journal.cv.wait_for(lock, 30ms, [&] { return seen.plis > before; });
  }
  ASSERT_TRUE(asked);
  ASSERT_NO_FATAL_FAILURE(send_unit(enc.next(true)));
  pump([&] { return page_seen.frames.size() == 2; });
  expect_picture(page_seen.frames.back(), enc.last());
  // The page's statistics count the requests its stream sent: the hole was asked for before it was given up.
  const auto objects = stats_now();
  ASSERT_GE(objects.size(), 2u);
  for (const char* count : {"nackCount", "pliCount"}) {
    const json::Value* v = objects[1].find(count);
    EXPECT_GE(v ? v->as_f64().value_or(0) : 0, 1) << count;
  }
}

TEST_F(BridgeRoad, DataChannelsCarryTextAndBinaryBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect(R"(["control",7,"ptr"])", test::debian_openh264()));
  pump([&] { return has_event(R"({"ch":0,"ev":"dc_open"})") && has_event(R"({"ch":1,"ev":"dc_open"})"); });
  ASSERT_TRUE(journal.wait_for([&] { return seen.channels.size() == 2; }));
  std::shared_ptr<rtc::DataChannel> control, ptr;
  {
    std::lock_guard lock(journal.mu);
    control = seen.channels.at("control");
    ptr = seen.channels.at("ptr");
  }
  EXPECT_FALSE(ptr->options().ordered);
  EXPECT_EQ(ptr->options().max_retransmits, 0u);
  EXPECT_TRUE(control->options().ordered);

  request(R"({"op":"dc_text","ch":0,"data":"cześć"})");
  request(R"({"op":"dc_text","ch":0})");
  ASSERT_TRUE(page->send_binary(std::string("\x01\x09\x08\x07", 4)));
  ASSERT_TRUE(page->send_binary(std::string("\x00", 1)));
  pump([&] {
    return has_event(R"({"ch":0,"ev":"dc_sent","n":7})") && has_event(R"({"ch":0,"ev":"dc_sent","n":0})") &&
           has_event(R"({"ch":1,"ev":"dc_sent","n":3})") && has_event(R"({"ch":0,"ev":"dc_sent","n":0})");
  });
  ASSERT_TRUE(
      journal.wait_for([&] { return seen.messages["control"].size() == 3 && seen.messages["ptr"].size() == 1; }));
  auto on_control = host_messages("control");
  EXPECT_EQ(std::string(on_control[0].data.begin(), on_control[0].data.end()), "cześć");
  EXPECT_FALSE(on_control[0].binary);
  EXPECT_TRUE(on_control[1].data.empty());
  EXPECT_FALSE(on_control[1].binary);
  EXPECT_TRUE(on_control[2].data.empty());
  EXPECT_TRUE(on_control[2].binary);
  EXPECT_EQ(host_messages("ptr")[0].data, (Bytes{9, 8, 7}));
  EXPECT_TRUE(host_messages("ptr")[0].binary);

  host_strand.on([&] {
    EXPECT_TRUE(control->send_text("zażółć"));
    EXPECT_TRUE(
        control->send_text(std::string("a\xff"
                                       "b",
                                       3)));
    EXPECT_TRUE(control->send_binary(Bytes{}));
    EXPECT_TRUE(ptr->send_binary(Bytes{5, 6}));
  });
  const std::size_t already = page_seen.frames.size();
  pump([&] {
    return has_event(
               "{\"ch\":0,\"data\":\"a\xef\xbf\xbd"
               "b\",\"ev\":\"dc_msg\"}") &&
           page_seen.frames.size() == already + 2;
  });
  EXPECT_TRUE(has_event(R"({"ch":0,"data":"zażółć","ev":"dc_msg"})"));
  std::vector<std::string> binaries(page_seen.frames.begin() + static_cast<std::ptrdiff_t>(already),
                                    page_seen.frames.end());
  std::sort(binaries.begin(), binaries.end());
  EXPECT_EQ(binaries, (std::vector<std::string>{std::string("\x01\x00", 2), std::string("\x01\x01\x05\x06", 4)}));
}

TEST_F(BridgeRoad, APageThatStopsReadingHoldsTheChannelsBackAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(connect(R"(["control"])", test::debian_openh264()));
  pump([&] { return has_event(R"({"ch":0,"ev":"dc_open"})"); });
  ASSERT_TRUE(journal.wait_for([&] { return seen.channels.size() == 1; }));
  std::shared_ptr<rtc::DataChannel> control;
  {
    std::lock_guard lock(journal.mu);
    control = seen.channels.at("control");
  }
  // Far more than the bridge's queue, the sockets and SCTP's receive buffer hold together.
  constexpr std::size_t kCount = 1500, kSize = 16 * 1024;
  host_strand.on([&] {
    for (std::size_t i = 0; i < kCount; ++i) {
      Bytes m(kSize, static_cast<std::uint8_t>(i));
      std::memcpy(m.data(), &i, sizeof i);
      ASSERT_TRUE(control->send_binary(m));
    }
  });
  // The page has read nothing meanwhile; now it reads on.
  const std::size_t already = page_seen.frames.size();
  pump([&] { return page_seen.frames.size() == already + kCount; });
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::string& f = page_seen.frames[already + i];
    ASSERT_EQ(f.size(), 2 + kSize);
    std::size_t n = 0;
    std::memcpy(&n, f.data() + 2, sizeof n);
    ASSERT_EQ(n, i) << "in order, none lost";
  }
  EXPECT_EQ(host_strand.on([&] { return control->buffered_amount(); }), 0u);
}

TEST_F(BridgeRoad, APageSendingFasterThanTheLinkLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(connect(R"(["control"])", test::debian_openh264()));
  pump([&] { return has_event(R"({"ch":0,"ev":"dc_open"})"); });
  // More than the viewer's send queue and SCTP's send buffer hold together.
  constexpr std::size_t kCount = 200, kSize = 60 * 1024;
  for (std::size_t i = 0; i < kCount; ++i) {
    std::string m(1 + kSize, static_cast<char>(i));
    m[0] = 0;
    std::memcpy(m.data() + 1, &i, sizeof i);
    ASSERT_TRUE(page->send_binary(m));
  }
  std::size_t sent = 0;
  pump([&] {
    sent = 0;
    for (const auto& e : page_seen.events)
      if (json::write(e) == fmt::format(R"({{"ch":0,"ev":"dc_sent","n":{}}})", kSize)) ++sent;
    return sent == kCount;
  });
  ASSERT_TRUE(journal.wait_for([&] { return seen.messages["control"].size() == kCount; }, std::chrono::seconds(60)));
  const auto got = host_messages("control");
  for (std::size_t i = 0; i < kCount; ++i) {
    std::size_t n = 0;
    std::memcpy(&n, got[i].data.data(), sizeof n);
    ASSERT_EQ(n, i);
  }
}

TEST_F(BridgeRoad, ThePagesCloseClosesThePeerConnection) {
  ASSERT_NO_FATAL_FAILURE(connect(R"(["control"])", test::debian_openh264()));
  // The threads it starts (the decoder's) carry its name too.
  EXPECT_GE(pontra::test::threads_named("krv-rtc-bridge"), 1) << "the bridge runs on a thread of its own";
  ASSERT_TRUE(page->close());
  page.reset();
  ASSERT_TRUE(journal.wait_for([&] { return seen.state == rtc::PeerConnectionState::closed; }));
  // With the peer connection gone, nothing is left on the bridge's event-loop thread: it ends.
  EXPECT_TRUE(pontra::test::eventually([] { return pontra::test::threads_named("krv-rtc-bridge") == 0; }));
}

TEST_F(BridgeRoad, WithoutADecoderOneWarningAndNoFrame) {
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  ASSERT_NO_FATAL_FAILURE(connect(R"([])", [] { return std::optional<capture::OpenH264Library>(); }));
  test::RampEncoder enc(kWidth, kHeight);
  ASSERT_TRUE(enc.ok());
  ASSERT_NO_FATAL_FAILURE(send_unit(enc.next(true)));
  pump([&] { return has_event(R"({"ev":"track","kind":"video"})"); });
  ASSERT_NO_FATAL_FAILURE(send_unit(enc.next(true)));
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& r : logs.take())
      if (r.level == log::Level::warn && r.target == "krv_core::rtc_bridge" &&
          r.message == "most: brak dekodera OpenH264")
        ++n;
    return n;
  };
  std::size_t n = 0;
  (void)pontra::test::eventually([&] { return (n += warnings()) > 0; }, 2s, 10ms);
  ASSERT_NO_FATAL_FAILURE(send_unit(enc.next(true)));
  request(R"({"op":"stats","id":"s"})");
  reply("\"s\"");
  EXPECT_EQ(n + warnings(), 1u);
  EXPECT_TRUE(page_seen.frames.empty());
}

// ---- statistics and sound through the bridge ---------------------------------------------------------------------

const json::Value* stats_object(const std::vector<json::Value>& objects, std::string_view id) {
  for (const auto& o : objects)
    if (const json::Value* v = o.find("id"); v && v->is_string() && *v->if_string() == id) return &o;
  return nullptr;
}

std::string text_member(const json::Value& o, std::string_view name) {
  const json::Value* v = o.find(name);
  return v && v->is_string() ? *v->if_string() : "<" + std::string(name) + " missing>";
}

// The transport's selected pair is nominated and has succeeded; its candidates are of the given types.
void expect_selected_pair(const std::vector<json::Value>& objects, std::string_view local_type,
                          std::string_view remote_type) {
  const json::Value* transport = nullptr;
  for (const auto& o : objects)
    if (text_member(o, "type") == "transport") transport = &o;
  ASSERT_TRUE(transport);
  const json::Value* pair = stats_object(objects, text_member(*transport, "selectedCandidatePairId"));
  ASSERT_TRUE(pair) << json::write(*transport);
  EXPECT_EQ(text_member(*pair, "type"), "candidate-pair");
  EXPECT_EQ(json::write(*pair->find("nominated")), "true");
  EXPECT_EQ(text_member(*pair, "state"), "succeeded");
  ASSERT_TRUE(pair->find("currentRoundTripTime"));
  const json::Value* local = stats_object(objects, text_member(*pair, "localCandidateId"));
  const json::Value* remote = stats_object(objects, text_member(*pair, "remoteCandidateId"));
  ASSERT_TRUE(local && remote) << json::write(*pair);
  EXPECT_EQ(text_member(*local, "type"), "local-candidate");
  EXPECT_EQ(text_member(*remote, "type"), "remote-candidate");
  EXPECT_EQ(text_member(*local, "candidateType"), local_type);
  if (!remote_type.empty()) {
    EXPECT_EQ(text_member(*remote, "candidateType"), remote_type);
  }
}

TEST_F(BridgeRoad, StatsRightAfterTheOfferGiveTheVideoObjectsWithZeroCounters) {
  ASSERT_FALSE(page_offer(R"(["control"])", test::debian_openh264()).empty());
  const auto objects = stats_now();
  ASSERT_GE(objects.size(), 2u);
  EXPECT_EQ(json::write(objects[0]), R"({"id":"codec","mimeType":"video/H264","type":"codec"})");
  EXPECT_EQ(json::write(objects[1]),
            R"({"bytesReceived":0,"codecId":"codec","decoderImplementation":"OpenH264","frameHeight":0,)"
            R"("frameWidth":0,"framesDecoded":0,"framesDropped":0,"framesReceived":0,"id":"inbound",)"
            R"("kind":"video","nackCount":0,"packetsLost":0,"packetsReceived":0,"pliCount":0,"totalDecodeTime":0.0,)"
            R"("type":"inbound-rtp"})");
}

TEST_F(BridgeRoad, StatsOnceConnectedNameTheSelectedPairAndItsHostCandidates) {
  ASSERT_NO_FATAL_FAILURE(connect(R"(["control"])", test::debian_openh264()));
  test::RampEncoder enc(kWidth, kHeight);
  ASSERT_TRUE(enc.ok());
  ASSERT_NO_FATAL_FAILURE(send_unit(enc.next(true)));
  pump([&] { return !page_seen.frames.empty(); });
  const auto objects = stats_now();
  ASSERT_NO_FATAL_FAILURE(expect_selected_pair(objects, "host", "host"));
  ASSERT_GE(objects.size(), 2u);
  const json::Value& inbound = objects[1];
  EXPECT_EQ(json::write(*inbound.find("frameWidth")), std::to_string(kWidth));
  EXPECT_EQ(json::write(*inbound.find("frameHeight")), std::to_string(kHeight));
  EXPECT_EQ(json::write(*inbound.find("framesDecoded")), "1");
}

TEST_F(BridgeRoad, RelayOnlyTheSelectedLocalCandidateIsARelay) {
  using pontra::test::TurnServer;
  if (!TurnServer::available()) GTEST_SKIP() << "turnserver is not installed";
  const auto pki = pontra::test::TestPki::create({"127.0.0.1"}, {"localhost"});
  TurnServer turn(pki);
  const std::string config = fmt::format(
      R"({{"iceServers":[{{"urls":["turn:127.0.0.1:{}?transport=udp"],"username":"{}","credential":"{}"}}],)"
      R"("iceTransportPolicy":"relay"}})",
      turn.port(), TurnServer::kUser, TurnServer::kPassword);
  ASSERT_NO_FATAL_FAILURE(connect(R"(["control"])", test::debian_openh264(), config)) << turn.log();
  // The host's candidate may first be known as peer-reflexive, depending on which check arrives first.
  ASSERT_NO_FATAL_FAILURE(expect_selected_pair(stats_now(), "relay", ""));
}

TEST_F(BridgeRoad, TheHostsSoundIsPlayedThroughTheSoundServer) {
  util::ignore_sigpipe();
  auto server = pontra::test::SoundServer::start();
  if (!server) GTEST_SKIP() << "no sound server: " << server.error().message;
  (*server)->use();
  auto recorder = (*server)->record();
  ASSERT_TRUE(recorder) << recorder.error().message;
  ASSERT_NO_FATAL_FAILURE(connect(R"([])", test::debian_openh264(), {}, /*with_audio=*/true));
  ASSERT_EQ(host_strand.on([&] { return audio->codecs().at(0).payload_type; }), 111);

  constexpr double kAmplitude = 0.5;
  test::OpusTone tone(1000, kAmplitude);
  ASSERT_TRUE(tone.ok());
  // One second of the tone at a live source's pace.
  ASSERT_NO_FATAL_FAILURE(send_tone(tone, 50, /*paced=*/true));

  // The loudest 100 ms of the sink's monitor: a 1 kHz tone at the level sent, and nearly nothing else.
  constexpr double kLevel = kAmplitude * 32767;
  constexpr std::size_t kWindow = 4800;  // frames: 100 whole periods
  double best = 0, rms = 0;
  auto heard = [&] {
    const auto samples = (*recorder)->samples();
    for (std::size_t start = 0; 2 * (start + kWindow) <= samples.size(); start += kWindow / 4) {
      const std::vector<std::int16_t> window(samples.begin() + static_cast<std::ptrdiff_t>(2 * start),
                                             samples.begin() + static_cast<std::ptrdiff_t>(2 * (start + kWindow)));
      const double a = test::tone_amplitude(window, 1000);
      if (a > best) {
        best = a;
        rms = test::channel_rms(window);
      }
    }
    return best > 0.85 * kLevel;
  };
  EXPECT_TRUE(pontra::test::eventually(heard, 10s, 50ms)) << "loudest 1 kHz level " << best << "\n" << (*server)->log();
  EXPECT_NEAR(best, kLevel, 0.1 * kLevel);
  EXPECT_NEAR(rms, best / std::sqrt(2.0), 0.05 * best) << "a clean tone";
}

TEST_F(BridgeRoad, ThePeersCloseEndsThePlayerAndItsChildAlsoOnAStalledPipe) {
  util::ignore_sigpipe();
  pontra::test::TempDir dir;
  test::write_pacat_stub(dir.path(), "exec sleep 600");  // never reads what it is given
  test::PathFirst path(dir.path());
  ASSERT_NO_FATAL_FAILURE(connect(R"([])", test::debian_openh264(), {}, /*with_audio=*/true));
  test::OpusTone tone(1000, 0.5);
  ASSERT_TRUE(tone.ok());
  // Far more than the pipe holds: the player waits on its write.
  ASSERT_NO_FATAL_FAILURE(send_tone(tone, 60, /*paced=*/false));
  const pid_t pid = test::pacat_stub_pid(dir.path());
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(test::gone(pid));
  ASSERT_TRUE(page->close());
  page.reset();
  EXPECT_TRUE(pontra::test::eventually([&] { return test::gone(pid); })) << "killed and reaped";
}

}  // namespace
}  // namespace pontra::media
