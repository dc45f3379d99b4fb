#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/signal/client.hpp"
#include "host_harness.hpp"
#include "support/signal_server.hpp"

namespace pontra::host::test {
namespace {

namespace sc = session::session_cmd;
namespace th = session::to_host;

// The session side of the road, played by the test: every session the host starts is recorded with its arguments
// and the receiving end of its commands.
struct FakeSessions {
  struct Started {
    session::SessionArgs args;
    rt::Receiver<session::SessionCmd> commands;
  };
  std::optional<Started> wait_first(rt::Duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu);
        if (!started.empty()) {
          auto s = std::move(started.front());
          started.erase(started.begin());
          return s;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::mutex mu;
  std::vector<Started> started;
};

template <class C>
std::optional<C> wait_cmd(rt::Receiver<session::SessionCmd>& r, rt::Duration limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto c = r.recv_for(100ms);
    if (c) {
      if (auto* k = std::get_if<C>(&*c)) return *k;
    }
  }
  return std::nullopt;
}

// A viewer asks to connect through the local signalling server, the person at the computer accepts, the viewer
// says bye, and the viewer's device keeps a window to come back.
TEST(HostRoad, ConsentAtTheComputerThenByeLeavesAReconnectWindow) {
  pontra::test::SignalServer server;
  HostHarness h;
  h.use_real_signal_client(server.ca_pem());
  FakeSessions sessions;
  h.deps.spawn_session = [&sessions](session::SessionArgs args) {
    auto [tx, rx] = rt::Channel<session::SessionCmd>();
    std::lock_guard lock(sessions.mu);
    sessions.started.push_back({std::move(args), std::move(rx)});
    return std::move(tx);
  };
  std::atomic<bool> window_open{false};
  std::string viewer_id;
  std::mutex viewer_mu;
  h.deps.after_input = [&](HostState& s) {
    std::lock_guard lock(viewer_mu);
    window_open = !viewer_id.empty() && s.reconnect_windows.contains(viewer_id);
  };
  h.start(HostHarness::server_args(server.wss_url()));

  const auto registered = wait_event<event::Registered>(h);
  ASSERT_TRUE(registered) << "the host did not register";

  // The viewer registers and asks to connect.
  pontra::test::WsTestClient::Options o;
  o.ca_pem = server.ca_pem();
  auto viewer = pontra::test::WsTestClient::connect(server.wss_url(), o);
  ASSERT_TRUE(viewer) << viewer.error().message;
  auto& v = **viewer;
  ASSERT_TRUE(v.send(R"({"t":"register","v":1,"id":null,"key":")" + std::string(64, 'b') +
                     R"(","name":"Technik","os":"linux","app":"1.0.0","role":"viewer"})"));
  const auto viewer_reg = v.receive_kind("registered", 10s);
  ASSERT_TRUE(viewer_reg) << viewer_reg.error().message;
  {
    std::lock_guard lock(viewer_mu);
    viewer_id = std::string(*viewer_reg->find("id")->as_string());
  }
  ASSERT_TRUE(v.send(R"({"t":"connect","target":")" + registered->id + R"("})"));
  const auto connecting = v.receive_kind("connecting", 10s);
  ASSERT_TRUE(connecting) << connecting.error().message;
  const std::string session_id(*connecting->find("session")->as_string());

  // The host starts the session; its hello needs the person at the computer.
  auto started = sessions.wait_first(10s);
  ASSERT_TRUE(started) << "no session was started";
  EXPECT_EQ(started->args.session, session_id);
  EXPECT_EQ(started->args.peer_id, viewer_id);
  const auto undelivered =
      started->args.host_tx.send(th::Hello{session_id, "AA:BB", "CC:DD", "Technik", "viewer-device-key", false});
  ASSERT_FALSE(undelivered.has_value());
  const auto asked = wait_event<event::IncomingRequest>(h);
  ASSERT_TRUE(asked) << "no incoming_request";
  EXPECT_EQ(asked->session, session_id);
  EXPECT_EQ(asked->from_id, viewer_id);

  const session::Perm perm{.input = true, .clipboard = true};
  h.handle().send(cmd::Accept{session_id, perm});
  const auto running = wait_event<event::SessionStarted>(h);
  ASSERT_TRUE(running) << "the accepted session was not authorised";
  EXPECT_EQ(running->session, session_id);
  EXPECT_EQ(running->perm, perm);
  EXPECT_EQ(running->access, "attended");
  const auto authorize = wait_cmd<sc::Authorize>(started->commands);
  ASSERT_TRUE(authorize);
  EXPECT_EQ(authorize->perm, perm);

  // The viewer leaves; the session stops and reports its summary.
  ASSERT_TRUE(v.send(R"({"t":"bye","session":")" + session_id + R"(","reason":"done"})"));
  const auto ended = wait_event<event::SessionEnded>(h);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->session, session_id);
  EXPECT_EQ(ended->reason, "done");
  ASSERT_TRUE(wait_cmd<sc::Stop>(started->commands));
  json::Value summary = json::Value::object();
  summary.add("duration", 3);
  (void)started->args.host_tx.send(th::Summary{session_id, summary});
  (void)started->args.host_tx.send(th::Ended{session_id, "viewer_ended"});
  const auto reported = wait_event<event::SessionSummary>(h);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->summary, summary);
  h.settle();
  EXPECT_TRUE(window_open) << "the viewer may come back without a new acceptance";
  EXPECT_TRUE(h.shutdown(15s));
}

}  // namespace
}  // namespace pontra::host::test
