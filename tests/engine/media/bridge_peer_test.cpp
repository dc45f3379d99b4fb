// The viewer's native peer connection: the offer it builds and how it reads the page's configuration, then the
// whole road through the bridge, with the real WebSocket client as the page and an in-process host peer
// connection on 127.0.0.1 sending H.264 encoded at test time.

#include "engine/media/bridge_peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/h264_rtp.hpp"
#include "engine/util/json.hpp"
#include "h264_stream.hpp"
#include "pc_pair.hpp"
#include "support/log_capture.hpp"
#include "support/signal_server.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using pontra::test::WsTestClient;

constexpr auto kLimit = std::chrono::milliseconds(20'000);

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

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

TEST(BridgePeerOffer, FixedCodecTableReceiveOnlyMediaAndTheChannelsSection) {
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
  EXPECT_EQ(matching(video, "a=fmtp:"),
            (std::vector<std::string>{
                "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f",
                "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
                "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
                "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                "a=fmtp:110 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"}));
  EXPECT_EQ(matching(video, "a=rtcp-fb:102"),
            (std::vector<std::string>{"a=rtcp-fb:102 goog-remb", "a=rtcp-fb:102 transport-cc",
                                      "a=rtcp-fb:102 ccm fir", "a=rtcp-fb:102 nack", "a=rtcp-fb:102 nack pli"}));
  EXPECT_EQ(matching(video, "a=rtpmap:").size(), 5u) << "no RTX or FEC";
  EXPECT_EQ(matching(video, "a=recvonly").size(), 1u);
  EXPECT_EQ(matching(video, "a=mid:"), std::vector<std::string>{"a=mid:0"});

  const auto audio = section(sdp, "audio");
  ASSERT_FALSE(audio.empty()) << sdp;
  EXPECT_TRUE(std::regex_search(audio[0], std::regex(" 111$"))) << audio[0];
  EXPECT_EQ(matching(audio, "a=rtpmap:"), std::vector<std::string>{"a=rtpmap:111 opus/48000/2"});
  EXPECT_EQ(matching(audio, "a=recvonly").size(), 1u);
  EXPECT_EQ(matching(audio, "a=mid:"), std::vector<std::string>{"a=mid:1"});

  const auto data = section(sdp, "application");
  ASSERT_FALSE(data.empty()) << sdp;
  EXPECT_EQ(matching(data, "a=mid:"), std::vector<std::string>{"a=mid:2"});
  runtime.stop(5s);
}

}  // namespace
}  // namespace pontra::media
