#include "engine/media/rtc_bridge.hpp"

#include <arpa/inet.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/json.hpp"
#include "support/eventually.hpp"
#include "support/signal_server.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using pontra::test::eventually;
using test::WsTestClient;

constexpr auto kLimit = std::chrono::milliseconds(10'000);

class FakePeer;

// What the fake peers saw and the bridge's queues the last build was given. Fake calls run on the bridge's strand,
// the test reads from its own thread, so everything here is under the mutex.
struct Calls {
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<FakePeer>> peers;
  std::vector<std::vector<rt::Receiver<DcOutgoing>>> channels;  // per build
  rt::Sender<std::string> event_tx;
  rt::BoundedSender<net::WsMessage> binary_tx;
  std::shared_ptr<FrameSlot> slot;
  std::optional<std::string> fail_next_build;
  std::optional<Bytes> frame_on_build;
  // Runs inside "stats", on the bridge's strand: nothing of the bridge runs meanwhile.
  std::function<void(Calls&)> on_stats;

  void note(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return log;
  }
};

class FakePeer final : public BridgePeer {
 public:
  FakePeer(Calls& calls, std::size_t n) : calls_(calls), name_(std::to_string(n)) {}

  rt::Awaitable<Result<void>> set_local_description(BridgeDescription d) override {
    co_return describe("local", std::move(d));
  }
  rt::Awaitable<Result<void>> set_remote_description(BridgeDescription d) override {
    co_return describe("remote", std::move(d));
  }
  rt::Awaitable<Result<void>> add_candidate(BridgeCandidate c) override {
    calls_.note(fmt::format("ice {} {} {} {} {} {}", name_, c.candidate, c.sdp_mid.value_or("-"),
                            c.sdp_mline_index ? std::to_string(*c.sdp_mline_index) : "-",
                            c.username_fragment.value_or("-"), c.url.value_or("-")));
    co_return Result<void>{};
  }
  rt::Awaitable<json::Value> stats(std::shared_ptr<FrameSlot>) override {
    std::function<void(Calls&)> hook;
    {
      std::lock_guard lock(calls_.mu);
      hook = calls_.on_stats;
    }
    if (hook) hook(calls_);
    json::Value entry = json::Value::object();
    entry.add("peer", name_);
    co_return json::Value(json::Array{std::move(entry)});
  }
  rt::Awaitable<Result<void>> voice(bool on) override {
    calls_.note(fmt::format("voice {} {}", name_, on));
    co_return Result<void>{};
  }
  rt::Awaitable<void> close() override {
    closed = true;
    calls_.note("close " + name_);
    co_return;
  }

  std::atomic<bool> closed{false};

 private:
  Result<void> describe(std::string_view which, BridgeDescription d) {
    // As the stack does: a viewer neither rolls back nor answers provisionally.
    if (d.type == BridgeSdpType::rollback || d.type == BridgeSdpType::pranswer)
      return fail("unsupported description type");
    calls_.note(fmt::format("{} {} {} {}", which, name_, bridge_sdp_type_name(d.type), d.sdp));
    return {};
  }

  Calls& calls_;
  std::string name_;
};

rt::Awaitable<Result<BuiltPeer>> fake_build(std::shared_ptr<Calls> calls, json::Value request,
                                            rt::Sender<std::string> event_tx,
                                            rt::BoundedSender<net::WsMessage> binary_tx,
                                            std::shared_ptr<FrameSlot> slot) {
  std::lock_guard lock(calls->mu);
  if (auto err = std::exchange(calls->fail_next_build, std::nullopt)) co_return fail(*err);
  BuiltPeer built;
  std::vector<rt::Receiver<DcOutgoing>> receivers;
  if (const json::Value* list = request.find("channels"); list && list->is_array()) {
    for (const auto& label : *list->if_array()) {
      if (!label.is_string()) continue;
      auto [tx, rx] = rt::Channel<DcOutgoing>();
      built.conn.channels.push_back(std::move(tx));
      receivers.push_back(std::move(rx));
    }
  }
  const std::size_t n = calls->peers.size() + 1;
  auto peer = std::make_shared<FakePeer>(*calls, n);
  calls->peers.push_back(peer);
  calls->channels.push_back(std::move(receivers));
  calls->event_tx = event_tx;
  calls->binary_tx = binary_tx;
  calls->slot = slot;
  if (calls->frame_on_build) slot->put(*calls->frame_on_build);
  built.conn.peer = std::move(peer);
  built.sdp = "sdp-" + std::to_string(n);
  co_return built;
}

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  std::uint16_t port = 0;
  std::from_chars(url.data() + colon + 1, url.data() + url.size(), port);
  return port;
}

std::string token_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

Bytes picture_3x3() {
  const std::uint8_t y[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::uint8_t u[4] = {10, 11, 12, 13};
  const std::uint8_t v[4] = {20, 21, 22, 23};
  return video_frame(3, 3, {y, 3}, {u, 2}, {v, 2});
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(FrameSlot, KeepsTheNewestFrameWakesOnceAndRecyclesSentBuffers) {
  auto [wake_tx, wake_rx] = rt::BoundedChannel<FrameWake>(1);
  FrameSlot slot(std::move(wake_tx));
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.put(Bytes{1});
  slot.put(Bytes{2});
  slot.put(Bytes{3});
  EXPECT_EQ(slot.frames_dropped.load(), 2u) << "each replaced frame counts";
  EXPECT_TRUE(wake_rx.try_recv().has_value());
  EXPECT_FALSE(wake_rx.try_recv().has_value()) << "wake-ups do not pile up";
  EXPECT_EQ(slot.take(), Bytes{3});
  EXPECT_EQ(slot.take(), std::nullopt);

  // The largest sent buffers come back for building in; their memory is kept.
  EXPECT_TRUE(slot.spare().empty());
  Bytes big(1000), mid(500), small(100), tiny(10);
  const auto* big_data = big.data();
  slot.recycle(std::move(tiny));
  slot.recycle(std::move(small));
  slot.recycle(std::move(big));
  slot.recycle(std::move(mid));
  Bytes first = slot.spare();
  EXPECT_EQ(first.data(), big_data);
  EXPECT_EQ(slot.spare().capacity(), 500u);
  EXPECT_EQ(slot.spare().capacity(), 100u);
  EXPECT_EQ(slot.spare().capacity(), 0u) << "the smallest gave way";
}

TEST(FrameSlot, EncodedFramesStartAtAKeyFrameAndAFullQueueCutsBackToTheNext) {
  auto [wake_tx, wake_rx] = rt::BoundedChannel<FrameWake>(1);
  FrameSlot slot(std::move(wake_tx));
  EXPECT_FALSE(slot.put_encoded(Bytes{2, 0}, true)) << "not recording";
  EXPECT_FALSE(wake_rx.try_recv());

  slot.set_recording(true);
  EXPECT_TRUE(slot.encoded_wants_key());
  EXPECT_FALSE(slot.put_encoded(Bytes{2, 0, 'p'}, false));
  EXPECT_TRUE(slot.put_encoded(Bytes{2, 1, 'k'}, true));
  EXPECT_FALSE(slot.encoded_wants_key());
  EXPECT_TRUE(wake_rx.try_recv().has_value()) << "the writer is woken";
  for (std::size_t i = 1; i < kEncodedQueueFrames; ++i) ASSERT_TRUE(slot.put_encoded(Bytes{2, 0}, false)) << i;
  // Full: the frame is dropped and so is every later one up to the next key frame, even once there is room.
  EXPECT_FALSE(slot.put_encoded(Bytes{2, 0, 'x'}, false));
  EXPECT_TRUE(slot.encoded_wants_key());
  EXPECT_FALSE(slot.put_encoded(Bytes{2, 1, 'K'}, true)) << "no room for the key frame either";
  EXPECT_EQ(slot.take_encoded(), (Bytes{2, 1, 'k'}));
  EXPECT_FALSE(slot.put_encoded(Bytes{2, 0, 'y'}, false));
  EXPECT_TRUE(slot.put_encoded(Bytes{2, 1, 'L'}, true));
  EXPECT_EQ(slot.encoded_dropped.load(), 4u);
  std::vector<Bytes> rest;
  while (auto f = slot.take_encoded()) rest.push_back(std::move(*f));
  ASSERT_EQ(rest.size(), kEncodedQueueFrames);
  EXPECT_EQ(rest.back(), (Bytes{2, 1, 'L'})) << "the stream goes on at the key frame, nothing in between";

  // The bytes bound as well: one frame over it is refused whole.
  EXPECT_TRUE(slot.put_encoded(Bytes(kEncodedQueueBytes - 100, 2), true));
  EXPECT_FALSE(slot.put_encoded(Bytes(200, 2), false));
  EXPECT_TRUE(slot.encoded_wants_key());

  // Switched off and on again: what waited is gone and the stream starts at a key frame again.
  slot.set_recording(false);
  EXPECT_FALSE(slot.take_encoded());
  slot.set_recording(true);
  EXPECT_FALSE(slot.put_encoded(Bytes{2, 0}, false));
  EXPECT_TRUE(slot.put_encoded(Bytes{2, 1}, true));
}

class RtcBridgeTest : public ::testing::Test {
 protected:
  std::string start(RtcBridgeDeps deps = {}) {
    if (!deps.build_pc) {
      deps.build_pc = [calls = calls](const json::Value& request, rt::Sender<std::string> event_tx,
                                      rt::BoundedSender<net::WsMessage> binary_tx, std::shared_ptr<FrameSlot> slot) {
        return fake_build(calls, request, std::move(event_tx), std::move(binary_tx), std::move(slot));
      };
    }
    auto url = rtc_bridge_start(runtime, std::move(deps));
    EXPECT_TRUE(url) << url.error().message;
    return url ? *url : std::string();
  }

  std::unique_ptr<WsTestClient> page(const std::string& url) {
    auto c = WsTestClient::connect(url);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : nullptr;
  }

  static void expect_text(WsTestClient& c, std::string_view want) {
    auto got = c.receive(kLimit);
    ASSERT_TRUE(got) << got.error().message << " waiting for " << want;
    EXPECT_EQ(*got, want);
  }

  // Sends an offer and takes its reply, and the frame left at build time when there is one (either may come
  // first: the frame is sent as soon as the slot is looked at).
  static void offer(WsTestClient& c, std::string_view channels, std::size_t n, bool with_frame = false) {
    ASSERT_TRUE(c.send(fmt::format(R"({{"op":"offer","id":"o","channels":{}}})", channels)));
    bool replied = false, framed = !with_frame;
    while (!replied || !framed) {
      auto f = c.receive_frame(kLimit);
      ASSERT_TRUE(f) << f.error().message;
      if (f->text) {
        EXPECT_EQ(f->data, fmt::format(R"({{"ok":{{"sdp":"sdp-{}"}},"re":"o"}})", n));
        replied = true;
      } else {
        EXPECT_FALSE(framed) << "a second frame";
        framed = true;
      }
    }
  }

  std::shared_ptr<FakePeer> peer(std::size_t i) {
    std::lock_guard lock(calls->mu);
    return calls->peers.at(i);
  }
  std::optional<DcOutgoing> channel_item(std::size_t build, std::size_t ch) {
    std::lock_guard lock(calls->mu);
    return calls->channels.at(build).at(ch).try_recv();
  }
  bool channel_closed(std::size_t build, std::size_t ch) {
    std::lock_guard lock(calls->mu);
    return calls->channels.at(build).at(ch).closed();
  }
  bool writer_gone() {
    std::lock_guard lock(calls->mu);
    return calls->event_tx.is_closed() && calls->binary_tx.is_closed();
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  rt::Runtime runtime{rt::Runtime::Options{.workers = 2}};
};

TEST_F(RtcBridgeTest, EachStartHasItsOwnPortAndTokenAndAcceptsOnlyItsTokenPath) {
  const std::string a = start();
  const std::string b = start();
  ASSERT_TRUE(std::regex_match(a, std::regex("ws://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{64}")));
  EXPECT_NE(port_of(a), port_of(b));
  EXPECT_NE(token_of(a), token_of(b));

  std::string upper = token_of(a);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string base = "ws://127.0.0.1:" + std::to_string(port_of(a));
  // A trailing slash, the token in upper case, "/" alone and the other bridge's token.
  for (const std::string& wrong : {a + "/", base + "/" + upper, base + "/", base + "/" + token_of(b)}) {
    SCOPED_TRACE(wrong);
    auto status = WsTestClient::upgrade_status(wrong);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, 403u);
  }

  // After the refusals the page still gets in, a query string ignored; then the bridge takes no one else.
  auto c = page(a + "?v=1&x=/");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(R"({"op":"nope","id":1})"));
  expect_text(*c, R"({"err":"nieznana operacja nope","re":1})");
  EXPECT_FALSE(WsTestClient::connect(a)) << "a second page connection";
  // Bridge b is untouched by all of this.
  EXPECT_TRUE(page(b));
}

TEST_F(RtcBridgeTest, NoConnectionIsTakenPastTheAcceptLimit) {
  RtcBridgeDeps deps;
  deps.accept_limit = std::chrono::milliseconds(0);
  const std::string url = start(std::move(deps));
  EXPECT_FALSE(WsTestClient::connect(url));
}

TEST_F(RtcBridgeTest, ASilentSocketHoldsThePageUpAtMostTheHandshakeLimit) {
  RtcBridgeDeps deps;
  deps.handshake_limit = std::chrono::milliseconds(200);
  const std::string url = start(std::move(deps));
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_of(url));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The silent socket is accepted first; the page's upgrade does not wait for it to run out.
  WsTestClient::Options o;
  o.limit = 5s;
  const auto t0 = std::chrono::steady_clock::now();
  auto c = WsTestClient::connect(url, o);
  ::close(silent);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

// Local processes that connect before the page cannot hold it up: sockets that send nothing, one that sent a
// request without the token and waits for its answer, and one that connected and closed are each dealt with on
// their own while the bridge goes on listening, and the page's first request with the token gets it in at once.
TEST_F(RtcBridgeTest, SocketsWithoutTheTokenNeitherHoldUpNorEndTheWaitForThePage) {
  RtcBridgeDeps deps;
  deps.handshake_limit = std::chrono::milliseconds(20'000);
  const std::string url = start(std::move(deps));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_of(url));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto connected = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const timeval limit{10, 0};  // a read that would hang fails the test instead
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  };
  std::vector<int> others;
  for (int i = 0; i < 4; ++i) others.push_back(connected());
  const int wrong = connected();
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(wrong, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::close(connected());

  WsTestClient::Options o;
  o.limit = 3s;
  auto c = WsTestClient::connect(url, o);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE((*c)->send(R"({"op":"nope","id":2})"));
  expect_text(**c, R"({"err":"nieznana operacja nope","re":2})");
  // The request without the token was refused and its socket closed.
  std::string answer(64, '\0');
  const ssize_t got = ::recv(wrong, answer.data(), answer.size(), 0);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
  // The silent sockets were let go with the page's arrival: they read the end of the stream.
  for (const int fd : others) {
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  ::close(wrong);
}

TEST_F(RtcBridgeTest, RepliesKeepRequestOrderAndEchoTheId) {
  auto c = page(start());
  ASSERT_TRUE(c);
  struct Case {
    std::string_view request;
    std::string_view reply;  // empty: no reply
  };
  const Case cases[] = {
      {R"({"op":"set_remote","id":1,"desc":5})", R"({"err":"brak polaczenia","re":1})"},
      {R"({"op":"bogus","id":5})", R"({"err":"nieznana operacja bogus","re":5})"},
      {R"({"id":"abc"})", R"({"err":"nieznana operacja ","re":"abc"})"},
      {R"({"op":7,"id":"seven"})", R"({"err":"nieznana operacja ","re":"seven"})"},
      {R"({"op":"stats","id":{"b":[1,{"a":null}],"a":true}})",
       R"({"err":"brak polaczenia","re":{"a":true,"b":[1,{"a":null}]}})"},
      {R"([1,2])", R"({"err":"nieznana operacja ","re":null})"},
      {R"(7)", R"({"err":"nieznana operacja ","re":null})"},
      {R"(not json{)", ""},
      {R"({"op":"add_ice","candidate":"x"})", R"({"err":"brak polaczenia","re":null})"},
      {R"({"op":"set_local","id":2})", R"({"err":"brak polaczenia","re":2})"},
      {R"({"op":"frame_ack","id":9})", ""},
      {R"({"op":"dc_text","id":10,"ch":0,"data":"x"})", ""},
      {R"({"op":"Offer","id":11})", R"({"err":"nieznana operacja Offer","re":11})"},
      {R"({"op":"voice","id":12,"on":true})", R"({"err":"brak polaczenia","re":12})"},
  };
  for (const auto& k : cases) ASSERT_TRUE(c->send(k.request));
  ASSERT_TRUE(c->send_binary(std::string("\x00zz", 3)));
  ASSERT_TRUE(c->send(R"({"op":"end","id":"last"})"));
  for (const auto& k : cases) {
    if (k.reply.empty()) continue;
    SCOPED_TRACE(k.request);
    expect_text(*c, k.reply);
  }
  expect_text(*c, R"({"err":"nieznana operacja end","re":"last"})");
}

TEST_F(RtcBridgeTest, RequestsReachThePeerAfterAnOffer) {
  auto c = page(start());
  ASSERT_TRUE(c);
  calls->fail_next_build = "blad oferty";
  ASSERT_TRUE(c->send(R"({"op":"offer","id":1,"channels":[]})"));
  expect_text(*c, R"({"err":"blad oferty","re":1})");
  ASSERT_TRUE(c->send(R"({"op":"stats","id":2})"));
  expect_text(*c, R"({"err":"brak polaczenia","re":2})");
  offer(*c, R"(["control"])", 1);

  struct Case {
    std::string_view request;
    std::string_view reply;
  };
  const Case cases[] = {
      {R"({"op":"set_remote","id":3})", R"({"err":"missing field `desc`","re":3})"},
      {R"({"op":"set_remote","id":4,"desc":{"type":"offer"}})", R"({"err":"missing field `sdp`","re":4})"},
      {R"({"op":"set_remote","id":5,"desc":{"type":"answer","sdp":"v=0 remote"}})", R"({"ok":null,"re":5})"},
      {R"({"op":"set_local","id":6,"desc":{"type":"offer","sdp":"v=0 local"}})", R"({"ok":null,"re":6})"},
      {R"({"op":"set_local","id":7,"desc":{"type":"rollback","sdp":""}})",
       R"({"err":"unsupported description type","re":7})"},
      {R"({"op":"add_ice","id":8,"candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})",
       R"({"ok":null,"re":8})"},
      {R"({"op":"add_ice","id":9,"candidate":{"candidate":"c","sdpMLineIndex":70000}})",
       R"({"err":"invalid value: integer `70000`, expected u16","re":9})"},
      {R"({"op":"stats","id":10})", R"({"ok":[{"peer":"1"}],"re":10})"},
      {R"({"op":"voice","id":11})", R"({"err":"missing field `on`","re":11})"},
      {R"({"op":"voice","id":12,"on":1})", R"({"err":"invalid type: integer `1`, expected a boolean","re":12})"},
      {R"({"op":"voice","id":13,"on":true})", R"({"ok":null,"re":13})"},
      {R"({"op":"voice","id":14,"on":false})", R"({"ok":null,"re":14})"},
  };
  for (const auto& k : cases) ASSERT_TRUE(c->send(k.request));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    expect_text(*c, k.reply);
  }
  EXPECT_EQ(calls->lines(), (std::vector<std::string>{
                                "remote 1 answer v=0 remote",
                                "local 1 offer v=0 local",
                                "ice 1 candidate:1 1 udp 1 127.0.0.1 9 typ host 0 0 - -",
                                "voice 1 true",
                                "voice 1 false",
                            }));
}

TEST_F(RtcBridgeTest, DataChannelTrafficFromThePageGoesToItsChannelOrIsDropped) {
  auto c = page(start());
  ASSERT_TRUE(c);
  offer(*c, R"(["a",5,"b","c","d"])", 1);
  ASSERT_TRUE(c->send_binary(std::string("\x07x", 2)));  // no channel 7 of four
  ASSERT_TRUE(c->send_binary(std::string()));            // empty
  ASSERT_TRUE(c->send_binary(std::string("\x01", 1)));   // an empty message on "b"
  ASSERT_TRUE(
      c->send_binary(std::string("\x02"
                                 "ab",
                                 3)));  // on "c"
  ASSERT_TRUE(c->send(R"({"op":"dc_text","ch":"1","data":"digits"})"));
  ASSERT_TRUE(c->send(R"({"op":"dc_text","ch":-1,"data":"negative"})"));
  ASSERT_TRUE(c->send(R"({"op":"dc_text","ch":3})"));
  ASSERT_TRUE(c->send(R"({"op":"dc_text","ch":0,"data":"hi"})"));
  ASSERT_TRUE(c->send(R"({"op":"sync","id":0})"));
  expect_text(*c, R"({"err":"nieznana operacja sync","re":0})");

  EXPECT_EQ(channel_item(0, 0), DcOutgoing(std::string("hi")));
  EXPECT_EQ(channel_item(0, 1), DcOutgoing(Bytes{}));
  EXPECT_EQ(channel_item(0, 2), DcOutgoing(Bytes{'a', 'b'}));
  EXPECT_EQ(channel_item(0, 3), DcOutgoing(std::string()));
  for (std::size_t ch = 0; ch < 4; ++ch) EXPECT_EQ(channel_item(0, ch), std::nullopt) << ch;
}

TEST_F(RtcBridgeTest, OneFrameIsInFlightUntilTheAckAndTheNewestWaitingFrameFollows) {
  auto c = page(start());
  ASSERT_TRUE(c);
  const Bytes first = picture_3x3();
  ASSERT_EQ(first.size(), 26u);
  EXPECT_EQ(as_string(first).substr(0, 9), std::string("\x00\x03\x00\x00\x00\x03\x00\x00\x00", 9));
  calls->frame_on_build = first;
  offer(*c, R"([])", 1, true);
  auto slot = [&] {
    std::lock_guard lock(calls->mu);
    return calls->slot;
  }();

  const Bytes older{0, 1, 0, 0, 0, 1, 0, 0, 0, 'o', 'u', 'v'};
  const Bytes newest{0, 1, 0, 0, 0, 1, 0, 0, 0, 'n', 'u', 'v'};
  slot->put(older);
  slot->put(newest);
  EXPECT_EQ(slot->frames_dropped.load(), 1u);
  // A reply overtakes nothing here: the page has not acknowledged, so no frame may follow the first.
  ASSERT_TRUE(c->send(R"({"op":"sync","id":1})"));
  auto next = c->receive_frame(kLimit);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->text) << "a frame before the acknowledgement";
  ASSERT_TRUE(c->send(R"({"op":"frame_ack"})"));
  auto released = c->receive_frame(kLimit);
  ASSERT_TRUE(released);
  EXPECT_FALSE(released->text);
  EXPECT_EQ(released->data, as_string(newest));

  // The released frame is in flight in its turn.
  slot->put(first);
  ASSERT_TRUE(c->send(R"({"op":"sync","id":2})"));
  auto after = c->receive_frame(kLimit);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->text);
  ASSERT_TRUE(c->send(R"({"op":"frame_ack"})"));
  auto last = c->receive_frame(kLimit);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, as_string(first));
}

// Pictures far larger than the socket's buffer, read only once the socket has filled: each arrives whole and
// byte for byte, and a reply queued meanwhile follows the picture being written rather than splitting it.
TEST_F(RtcBridgeTest, LargePicturesArriveWholeWhenThePageReadsLate) {
  auto pattern = [](std::uint8_t seed) {
    Bytes b(std::size_t{3840} * 2160 * 3 / 2 + 9);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
    return b;
  };
  const Bytes first = pattern(1);
  const Bytes second = pattern(2);
  calls->frame_on_build = first;
  // A picture is far more than both sockets' buffers hold, so once its write has started it waits for room until
  // the page reads.
  auto writes = std::make_shared<std::atomic<int>>(0);
  RtcBridgeDeps deps;
  deps.on_binary_write = [writes](const std::uint8_t*) { writes->fetch_add(1); };
  WsTestClient::Options options;
  options.max_message = 32u << 20;
  auto c = WsTestClient::connect(start(std::move(deps)), options);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE((*c)->send(R"({"op":"offer","id":"o","channels":[]})"));
  ASSERT_TRUE(eventually([&] { return writes->load() == 1; }));
  ASSERT_TRUE((*c)->send(R"({"op":"sync","id":1})"));

  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto f = (*c)->receive_frame(kLimit);
    ASSERT_TRUE(f) << f.error().message;
    if (f->text) {
      order.push_back(f->data.find(R"("re":"o")") != std::string::npos ? "offer" : "sync");
    } else {
      order.push_back("picture");
      EXPECT_TRUE(f->data == as_string(first)) << "a picture of " << f->data.size() << " bytes differs";
    }
  }
  EXPECT_EQ(order.back(), "sync") << fmt::format("{}", fmt::join(order, ", "));

  auto slot = [&] {
    std::lock_guard lock(calls->mu);
    return calls->slot;
  }();
  slot->put(second);
  ASSERT_TRUE((*c)->send(R"({"op":"frame_ack"})"));
  ASSERT_TRUE(eventually([&] { return writes->load() == 2; }));
  auto next = (*c)->receive_frame(kLimit);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_FALSE(next->text);
  EXPECT_TRUE(next->data == as_string(second)) << "the second picture differs";
  ASSERT_TRUE((*c)->send(R"({"op":"sync","id":2})"));
  auto reply = (*c)->receive(kLimit);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_NE(reply->find(R"("re":2)"), std::string::npos) << *reply;
}

TEST_F(RtcBridgeTest, AReplyQueuedBeforeTheAckGoesAheadOfTheFrameTheAckReleases) {
  WsTestClient::Options options;
  options.max_message = 64u << 20;
  auto client = WsTestClient::connect(start(), options);
  ASSERT_TRUE(client) << client.error().message;
  auto& c = *client;
  offer(*c, R"([])", 1);
  auto slot = [&] {
    std::lock_guard lock(calls->mu);
    return calls->slot;
  }();
  // A frame far above what the socket buffers hold: while the page does not read, its write goes on, and the
  // page's acknowledgement and next request are both handled meanwhile. The next frame is left in the slot then.
  Bytes big(24u << 20, 7);
  big[0] = 0;
  const Bytes second{0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 5, 6};
  std::promise<void> handled;
  calls->on_stats = [&](Calls& k) {
    k.slot->put(second);
    handled.set_value();
  };
  slot->put(big);
  ASSERT_TRUE(c->send(R"({"op":"frame_ack"})"));
  ASSERT_TRUE(c->send(R"({"op":"stats","id":"s"})"));
  ASSERT_EQ(handled.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(slot->frames_dropped.load(), 0u) << "the big frame was in flight";

  auto first = c->receive_frame(kLimit);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->data.size(), big.size());
  expect_text(*c, R"({"ok":[{"peer":"1"}],"re":"s"})");
  auto next = c->receive_frame(kLimit);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->data, as_string(second));
}

TEST_F(RtcBridgeTest, EventsGoAheadOfDataChannelTrafficAndBothAheadOfVideo) {
  auto c = page(start());
  ASSERT_TRUE(c);
  calls->frame_on_build = picture_3x3();
  offer(*c, R"(["a"])", 1, true);
  // The page holds its acknowledgement, so the next frame waits while 512 data-channel items and then an event
  // are queued in one go (the hook runs on the bridge's strand, so the writer cannot take any of them meanwhile).
  const Bytes second{0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3};
  calls->on_stats = [&second](Calls& k) {
    for (int i = 0; i < 512; ++i) {
      const std::string n = std::to_string(i);
      net::WsMessage m = i % 2 ? net::WsMessage{false, dc_binary_frame(0, Bytes(n.begin(), n.end()))}
                               : net::WsMessage{true, json::write(bridge_event_dc_msg(0, n))};
      EXPECT_TRUE(k.binary_tx.try_send(std::move(m)).sent()) << i;
    }
    EXPECT_EQ(k.binary_tx.try_send(net::WsMessage{true, "over"}).status, rt::SendStatus::full);
    rtc_bridge_emit(k.event_tx, bridge_event_state("connected"));
    k.slot->put(second);
  };
  ASSERT_TRUE(c->send(R"({"op":"stats","id":"s"})"));
  expect_text(*c, R"({"ev":"state","state":"connected"})");
  expect_text(*c, R"({"ok":[{"peer":"1"}],"re":"s"})");
  for (int i = 0; i < 512; ++i) {
    auto f = c->receive_frame(kLimit);
    ASSERT_TRUE(f) << i;
    const std::string n = std::to_string(i);
    if (i % 2) {
      EXPECT_EQ(f->data, "\x01" + std::string(1, '\0') + n);
    } else {
      EXPECT_EQ(f->data, R"({"ch":0,"data":")" + n + R"(","ev":"dc_msg"})");
    }
  }
  ASSERT_TRUE(c->send(R"({"op":"frame_ack"})"));
  auto video = c->receive_frame(kLimit);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->data, as_string(second));
}

TEST_F(RtcBridgeTest, RecordSwitchesTheEncodedFramesWhichGoAfterDataChannelTrafficAndAheadOfPictures) {
  auto c = page(start());
  ASSERT_TRUE(c);
  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {
      {R"({"op":"record","id":1})", R"({"err":"missing field `on`","re":1})"},
      {R"({"op":"record","id":2,"on":"yes"})", R"({"err":"invalid type: string \"yes\", expected a boolean","re":2})"},
      {R"({"op":"record","id":3,"on":true})", R"({"ok":null,"re":3})"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send(k.request));
    expect_text(*c, k.reply);
  }
  offer(*c, R"(["a"])", 1);
  const Bytes key = encoded_frame(true, 1'000'000, Bytes{0, 0, 0, 1, 0x65, 9});
  const Bytes next = encoded_frame(false, 1'033'333, Bytes{0, 0, 0, 1, 0x41, 8});
  ASSERT_EQ(Bytes(key.begin(), key.begin() + kEncodedFrameHeader), (Bytes{2, 1, 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0}));
  // Queued in one go on the bridge's strand: a picture, the encoded frames, then a data-channel message.
  calls->on_stats = [&](Calls& k) {
    k.slot->put(picture_3x3());
    EXPECT_TRUE(k.slot->put_encoded(key, true));
    EXPECT_TRUE(k.slot->put_encoded(next, false));
    EXPECT_TRUE(k.binary_tx.try_send(net::WsMessage{false, dc_binary_frame(0, Bytes{'d'})}).sent());
  };
  ASSERT_TRUE(c->send(R"({"op":"stats","id":"s"})"));
  expect_text(*c, R"({"ok":[{"peer":"1"}],"re":"s"})");
  const std::string want[] = {dc_binary_frame(0, Bytes{'d'}), as_string(key), as_string(next),
                              as_string(picture_3x3())};
  for (const auto& w : want) {
    auto f = c->receive_frame(kLimit);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_FALSE(f->text);
    EXPECT_EQ(f->data, w);
  }

  ASSERT_TRUE(c->send(R"({"op":"record","id":4,"on":false})"));
  expect_text(*c, R"({"ok":null,"re":4})");
  auto slot = [&] {
    std::lock_guard lock(calls->mu);
    return calls->slot;
  }();
  EXPECT_FALSE(slot->recording());
  EXPECT_FALSE(slot->put_encoded(key, true));
}

TEST_F(RtcBridgeTest, VolumeSetsTheConnectionsPlaybackLevel) {
  auto c = page(start());
  ASSERT_TRUE(c);
  offer(*c, R"(["a"])", 1);
  auto slot = [&] {
    std::lock_guard lock(calls->mu);
    return calls->slot;
  }();
  ASSERT_TRUE(slot);
  struct Case {
    std::string request, reply;
    float gain;
  };
  const Case cases[] = {
      {R"({"op":"volume","id":1})", R"({"err":"missing field `v`","re":1})", 1.0f},
      {R"({"op":"volume","id":2,"v":50})", R"({"ok":null,"re":2})", 0.25f},
      {R"({"op":"volume","id":3,"v":-1})", "", 0.25f},
      {R"({"op":"volume","id":4,"v":0})", R"({"ok":null,"re":4})", 0.0f},
      {R"({"op":"volume","id":5,"v":250})", R"({"ok":null,"re":5})", 1.0f},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send(k.request));
    if (k.reply.empty()) {
      auto f = c->receive_frame(kLimit);
      ASSERT_TRUE(f);
      EXPECT_NE(f->data.find("\"err\""), std::string::npos) << f->data;
    } else {
      expect_text(*c, k.reply);
    }
    EXPECT_FLOAT_EQ(slot->playback_gain->load(), k.gain) << k.request;
  }
}

TEST_F(RtcBridgeTest, ASecondOfferClosesTheFirstPeerAndItsChannels) {
  auto c = page(start());
  ASSERT_TRUE(c);
  offer(*c, R"(["a","b"])", 1);
  offer(*c, R"(["x"])", 2);
  // Closed before the reply was queued.
  EXPECT_TRUE(peer(0)->closed);
  EXPECT_FALSE(peer(1)->closed);
  EXPECT_TRUE(channel_closed(0, 0));
  EXPECT_TRUE(channel_closed(0, 1));
  ASSERT_TRUE(c->send(R"({"op":"dc_text","ch":0,"data":"new"})"));
  ASSERT_TRUE(c->send(R"({"op":"dc_text","ch":1,"data":"gone"})"));
  ASSERT_TRUE(c->send(R"({"op":"sync","id":0})"));
  expect_text(*c, R"({"err":"nieznana operacja sync","re":0})");
  EXPECT_EQ(channel_item(1, 0), DcOutgoing(std::string("new")));
  EXPECT_EQ(channel_item(1, 0), std::nullopt);
}

TEST_F(RtcBridgeTest, ThePageLeavingClosesThePeerAndStopsTheWriter) {
  enum class Leave { close, oversized };
  for (auto leave : {Leave::close, Leave::oversized}) {
    SCOPED_TRACE(static_cast<int>(leave));
    calls = std::make_shared<Calls>();
    const std::string url = start();
    auto c = page(url);
    ASSERT_TRUE(c);
    offer(*c, R"(["a"])", 1);
    EXPECT_EQ(pontra::test::threads_named("krv-rtc-bridge"), 1) << "the bridge runs on a thread of its own";
    if (leave == Leave::close) {
      ASSERT_TRUE(c->close(kLimit));
    } else {
      (void)c->send(std::string(5 * 1024 * 1024, 'x'), kLimit);
      EXPECT_FALSE(c->receive(kLimit)) << "the connection must end";
    }
    EXPECT_TRUE(eventually([&] { return peer(0)->closed.load(); }));
    EXPECT_TRUE(eventually([&] { return writer_gone(); }));
    EXPECT_TRUE(channel_closed(0, 0));
    EXPECT_FALSE(WsTestClient::connect(url));
    // The bridge's event-loop thread ends with it.
    EXPECT_TRUE(eventually([] { return pontra::test::threads_named("krv-rtc-bridge") == 0; }));
  }
}

TEST_F(RtcBridgeTest, AnIndependentClientTalksToTheBridge) {
  calls->frame_on_build = picture_3x3();
  const std::string url = start();
  util::ChildSpec spec;
  spec.argv = {"/usr/bin/python3", PONTRA_BRIDGE_CLIENT, url};
  spec.out = util::ChildStdio::pipe;
  auto child = util::ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error().message;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  auto status = child->wait_for(kLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(util::wait_status_text(*status), "exit status: 0") << out;
  std::string frame_hex;
  for (std::uint8_t b : picture_3x3()) frame_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(out,
            "{\"wrong_path\": 403}\n"
            "{\"reply\": {\"ok\": {\"sdp\": \"sdp-1\"}, \"re\": 1}}\n"
            "{\"frame\": \"" +
                frame_hex +
                "\"}\n"
                "{\"last\": {\"err\": \"nieznana operacja nope\", \"re\": \"end\"}}\n");
  EXPECT_EQ(channel_item(0, 0), DcOutgoing(Bytes{'f', 'r', 'o', 'm', ' ', 'p', 'y', 't', 'h', 'o', 'n'}));
}

}  // namespace
}  // namespace pontra::media
