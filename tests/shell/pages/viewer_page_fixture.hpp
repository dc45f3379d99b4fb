#pragma once

// The viewer's page against the real local signalling server (a WebSocket client plays the host) and a fake
// loopback bridge, every native command scripted: the tests' fixture, also used by the rendering benchmark.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/util/json.hpp"
#include "shell/pages/fake_bridge.hpp"
#include "shell/pages/page_fixture.hpp"
#include "support/signal_server.hpp"

namespace pontra::test {

using namespace std::chrono_literals;

class ViewerPageTest : public PageTest {
 public:
  // The picture's colours at two spots of the test pattern (left half white, right half red), read through a 2D copy
  // of the canvas so the same script serves the WebGL and the 2D renderer.
  static constexpr const char* kPatternColours = R"JS((() => {
      const c = document.querySelector('canvas');
      const o = document.createElement('canvas');
      o.width = c.width; o.height = c.height;
      const x = o.getContext('2d');
      x.drawImage(c, 0, 0);
      const at = (px, py) => {
        const [r, g, b] = x.getImageData(px, py, 1, 1).data;
        if (r > 245 && g > 245 && b > 245) return 'white';
        if (r > 245 && g < 10 && b < 10) return 'red';
        return [r, g, b].join(',');
      };
      return at(100, 360) + ' ' + at(1180, 360);
    })())JS";

  static constexpr const char* kLabel = "viewer-1";
  static constexpr const char* kViewerId = "555444333";
  static inline const std::string kViewerKey = std::string(64, 'b');
  static constexpr const char* kAnswerSdp = "v=0\r\na=fingerprint:sha-256 dd:ee\r\n";

  static std::string str_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->as_string() ? std::string(*m->as_string()) : std::string();
  }

 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    SignalServerOptions o;
    o.tls = false;
    o.ipv6_loopback = false;
    server_ = std::make_unique<SignalServer>(std::move(o));
    server_->add_device(kViewerId, kViewerKey);
    bridge_ = std::make_unique<FakeBridge>();
    auto host = WsTestClient::connect(server_->ws_url());
    ASSERT_TRUE(host) << host.error().message;
    host_ = std::move(*host);
    ASSERT_TRUE(host_->send(R"({"t":"register","v":1,"id":null,"key":")" + std::string(64, 'a') +
                            R"(","name":"Biuro","os":"linux","app":"0.1.0"})"));
    auto reg = host_->receive_kind("registered", 10s);
    ASSERT_TRUE(reg) << reg.error().message;
    host_id_ = str_of(*reg, "id");

    answer("viewer_identity", R"({"id":")" + std::string(kViewerId) + R"(","key":")" + kViewerKey +
                                  R"(","name":"Technik","signal_url":")" + server_->ws_url() +
                                  R"(","force_relay":false,"relay":""})");
    for (const char* c : {"take_viewer_password", "take_viewer_message", "take_viewer_ticket", "secret_get",
                          "viewer_ready", "viewer_live", "debug_log", "host_repin"}) {
      answer(c, "null");
    }
    // The screen as the shell counts it, for the renderer's choice.
    respond("window_paints", [this](const json::Value&) {
      const auto n = shell_->paints(kLabel);
      return n ? Reply{true, std::to_string(*n)} : Reply{false, "err.unknown"};
    });
    answer("rtc_bridge_ready", "true");
    answer("viewer_pub", R"("VIEWERPUB")");
    std::string url;
    json::append_string(url, bridge_->url());
    answer("rtc_bridge_url", url);
    answer("sign_offer", R"({"v":1,"fp":"sha-256 AA:BB:CC","sig":"podpis"})");
    answer("host_verify", R"({"result":"ok","first":true})");
  }
  void TearDown() override {
    host_.reset();
    bridge_.reset();
    server_.reset();
    PageTest::TearDown();
  }

  void open_viewer() {
    // As the program makes a viewer window: its page's timers keep their pace while it is hidden.
    ui::WindowSetup setup;
    setup.label = kLabel;
    setup.page = "viewer.html?target=" + host_id_ + "&w=00ab-zz";
    setup.size = {1280, 800};
    setup.background_throttling = false;
    open_window(setup, "document.body.dataset.phase");
    js(kLabel, "(localStorage.removeItem('krv.quality'), 0)");
  }

  // The host's view up to the viewer's offer: the session id and the offer's signal data.
  std::pair<std::string, json::Value> host_gets_offer() {
    EXPECT_TRUE(wait_calls("sign_offer"));
    settle();
    auto incoming = host_->receive_kind("incoming", 20s);
    EXPECT_TRUE(incoming) << incoming.error().message << " in phase " << js(kLabel, "document.body.dataset.phase");
    if (!incoming) return {};
    const std::string session = str_of(*incoming, "session");
    auto offer = host_->receive_kind("signal", 20s);
    EXPECT_TRUE(offer) << offer.error().message;
    if (!offer) return {};
    return {session, *offer->find("data")};
  }

  // The viewer page opened, its offer answered by the host and its channels open; the session's id (empty when no
  // offer came).
  std::string connected_viewer() {
    open_viewer();
    auto [session, offer] = host_gets_offer();
    if (!session.empty()) answer_and_open(session);
    return session;
  }

  // The page's commands are answered on this thread: every wait turns the toolkit's loop.
  json::Value dc(int ch, const std::string& t) {
    json::Value v;
    pump_until([&] {
      v = bridge_->find_dc(ch, t);
      return !v.is_null();
    }, 20s);
    return v;
  }
  bool requested(const std::string& op, std::size_t n = 1) {
    return pump_until([&] { return bridge_->requests(op).size() >= n; }, 20s);
  }
  bool acked(int n) {
    return pump_until([&] { return bridge_->acks() >= n; }, 20s);
  }
  bool bridge_closed() {
    return pump_until([&] { return bridge_->closed(); }, 20s);
  }
  // Lets a frame the page is about to send reach the host before the host reads (a read that times out drops
  // the host's connection).
  void settle() { pump_until([] { return false; }, 500ms); }

  void host_signal(const std::string& session, const std::string& data) {
    ASSERT_TRUE(host_->send(R"({"t":"signal","session":")" + session + R"(","data":)" + data + "}"));
  }

  std::string answer_data(bool signed_answer) {
    std::string sdp;
    json::append_string(sdp, kAnswerSdp);
    return R"({"sdp":{"type":"answer","sdp":)" + sdp + "}" +
           (signed_answer ? R"(,"dtls_sig":{"v":1,"fp":"sha-256 DD:EE","sig":"x"}})" : "}");
  }

  // The host's next message of kind `tag` for `session`, skipping others.
  json::Value host_next(const std::string& tag, const std::string& session) {
    for (int i = 0; i < 20; ++i) {
      auto m = host_->receive_kind(tag, 20s);
      EXPECT_TRUE(m) << m.error().message;
      if (!m) return json::Value();
      if (str_of(*m, "session") == session) return *m;
    }
    return json::Value();
  }

  // From the verified answer to the admission, for a host that opens no password exchange.
  void answer_and_open(const std::string& session) {
    host_signal(session, answer_data(true));
    ASSERT_TRUE(requested("set_remote"));
    bridge_->send_text(R"({"ch":0,"ev":"dc_open"})");
    ASSERT_FALSE(dc(0, "hello").is_null());
  }

  // The page opened, its session admitted with the permissions `perm` (a JSON object) on one 1280×720 screen,
  // and live.
  void go_live(const std::string& perm = R"({"input":true,"clipboard":true,"files":true})") {
    ASSERT_FALSE(connected_viewer().empty());
    bridge_->dc_msg(0, R"({"t":"auth_ok","perm":)" + perm + R"(,
      "screens":[{"id":0,"w":1280,"h":720,"name":"A","primary":true}],"active":0})");
    ASSERT_TRUE(wait_js(kLabel, "document.body.dataset.phase === 'live'"));
  }

  // Clicks the first element `selector` names, once it is there.
  void click(const std::string& selector) {
    ASSERT_TRUE(wait_js(kLabel, "!!document.querySelector(`" + selector + "`)")) << selector;
    js(kLabel, "(document.querySelector(`" + selector + "`).click(), 0)");
  }
  // Every control message of kind `tag` the page sent so far.
  std::vector<json::Value> sent(const std::string& tag) {
    std::vector<json::Value> out;
    for (const auto& m : bridge_->dc_texts(0))
      if (str_of(m, "t") == tag) out.push_back(m);
    return out;
  }
  // The `n`th (from 1) message of kind `tag`, waited for.
  json::Value nth(const std::string& tag, std::size_t n) {
    json::Value v;
    pump_until(
        [&] {
          auto all = sent(tag);
          if (all.size() >= n) v = all[n - 1];
          return !v.is_null();
        },
        20s);
    return v;
  }
  // The "id" of a message, as text ("-1" without one).
  static std::string id_of(const json::Value& m) {
    const json::Value* id = m.find("id");
    return id && id->as_i64() ? std::to_string(*id->as_i64()) : "-1";
  }
  std::string open_with_2d_renderer() { return open_with_renderer("2d"); }
  // The page opened, then reloaded with the renderer `kind` ("2d" or "webgl") stored as the person's choice (with a
  // bridge of its own), and the reload's session answered and opened; the session id, or "" when a step failed.
  std::string open_with_renderer(const std::string& kind) {
    open_viewer();
    if (!wait_calls("sign_offer")) return "";
    settle();
    bridge_ = std::make_unique<FakeBridge>();
    std::string url;
    json::append_string(url, bridge_->url());
    answer("rtc_bridge_url", url);
    js(kLabel, "(localStorage.setItem('krv.renderer', '" + kind + "'), location.reload(), 0)");
    if (!wait_calls("sign_offer", 2)) return "";
    settle();
    auto first = host_->receive_kind("incoming", 20s);
    auto second = host_->receive_kind("incoming", 20s);
    EXPECT_TRUE(first && second);
    if (!first || !second) return "";
    const std::string session = str_of(*second, "session");
    if (host_next("signal", session).is_null()) return "";
    answer_and_open(session);
    return ::testing::Test::HasFailure() ? "" : session;
  }

  std::unique_ptr<SignalServer> server_;
  std::unique_ptr<FakeBridge> bridge_;
  std::unique_ptr<WsTestClient> host_;
  std::string host_id_;
};

}  // namespace pontra::test
