#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "crypto/identity.hpp"
#include "engine/identity/statements_json.hpp"
#include "engine/net_traversal/upnp_state.hpp"
#include "engine/session/shared.hpp"
#include "engine/session/task.hpp"
#include "engine/session/waiters.hpp"
#include "engine/util/json_writer.hpp"
#include "host_harness.hpp"
#include "support/eventually.hpp"
#include "support/fake_platform.hpp"
#include "support/log_capture.hpp"
#include "support/signal_server.hpp"
#include "support/test_viewer.hpp"

namespace pontra::host::test {
namespace {

using pontra::test::eventually;
using pontra::test::file_open_here;

// A UDP port that was free a moment ago.
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

template <class E>
std::optional<E> wait_event(HostHarness& h, rt::Duration limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto ev = h.next_event(100ms)) {
      if (auto* e = std::get_if<E>(&*ev)) return *e;
    }
  }
  return std::nullopt;
}

// The host with the real session spawner, the real signalling client and the local server, and a viewer on it.
struct SessionRoad {
  SessionRoad() {
    h.use_real_signal_client(server.ca_pem());
    session::SessionEnv env;
    env.runtime = &h.runtime;
    env.clock = &h.clock;
    env.local_addresses = {"127.0.0.1"};
    h.deps.session_platform = std::make_shared<pontra::test::FakePlatform>();
    // Every session's messages to the host pass a tee that keeps the hellos for the test.
    h.deps.spawn_session = [this, spawner = session::session_spawner(std::move(env))](session::SessionArgs a) {
      auto [tx, rx] = rt::Channel<session::SessionToHost>();
      auto real = std::move(a.host_tx);
      a.host_tx = std::move(tx);
      std::lock_guard lock(mu);
      tees.emplace_back([this, rx = std::move(rx), real = std::move(real)]() mutable {
        while (!stop_tees.load()) {
          auto m = rx.recv_for(50ms);
          if (!m) continue;
          if (auto* hello = std::get_if<session::to_host::Hello>(&*m)) {
            std::lock_guard lock(mu);
            hellos.push_back(*hello);
          }
          (void)real.send(std::move(*m));
        }
      });
      return spawner(std::move(a));
    };
    h.deps.notify_session_waiters = session::notify_session_waiters;
    h.deps.after_start = [this](HostState& s) {
      std::lock_guard lock(mu);
      registry = s.registry;
      upnp = s.upnp;
      net_traversal::upnp_set_port(*upnp, port, true);
    };
    auto args = HostHarness::default_args();
    args.signal_url = server.wss_url();
    args.device_id.reset();
    args.device_key = std::string(64, 'a');
    h.start(args);
  }
  ~SessionRoad() {
    stop_tees.store(true);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu);
      threads = std::move(tees);
    }
    for (auto& t : threads) t.join();
  }

  std::vector<session::to_host::Hello> hellos_seen() {
    std::lock_guard lock(mu);
    return hellos;
  }

  // A viewer asks to connect; the session id the server gave the request.
  std::string connect_viewer(std::string key_char) { return connect_viewer_with(std::string(64, key_char[0]), ""); }

  // `pub`: the viewer's identity key that the server announces to the host; empty: none.
  std::string connect_viewer_with(const std::string& key, const std::string& pub) {
    if (!host_id) {
      const auto registered = wait_event<event::Registered>(h);
      if (!registered) return {};
      host_id = registered->id;
    }
    pontra::test::WsTestClient::Options o;
    o.ca_pem = server.ca_pem();
    auto viewer = pontra::test::WsTestClient::connect(server.wss_url(), o);
    if (!viewer) return {};
    auto& v = **viewer;
    const std::string pub_member = pub.empty() ? "" : R"(,"pub":")" + pub + "\"";
    if (!v.send(R"({"t":"register","v":1,"id":null,"key":")" + key +
                R"(","name":"Technik","os":"linux","app":"1.0.0","role":"viewer")" + pub_member + "}"))
      return {};
    if (!v.receive_kind("registered", 10s)) return {};
    if (!v.send(R"({"t":"connect","target":")" + *host_id + R"("})")) return {};
    auto connecting = v.receive_kind("connecting", 10s);
    if (!connecting) return {};
    if (const auto* pub = connecting->find("host_pub"); pub && pub->if_string()) host_pub = *pub->if_string();
    viewers.push_back(std::move(*viewer));
    return std::string(*connecting->find("session")->as_string());
  }

  // The live record of session `id`, once its task has registered it.
  std::weak_ptr<session::SessionShared> record_of(const std::string& id) {
    std::weak_ptr<session::SessionShared> found;
    (void)eventually([&] {
      std::shared_ptr<session::SessionRegistry> r;
      {
        std::lock_guard lock(mu);
        r = registry;
      }
      if (!r) return false;
      std::lock_guard lock(r->sessions_mu);
      for (const auto& w : r->sessions) {
        if (auto s = w.lock(); s && s->session_id == id) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  bool port_in_use() {
    std::lock_guard lock(mu);
    return net_traversal::upnp_snapshot(*upnp).in_use;
  }

  pontra::test::SignalServer server;
  HostHarness h;
  std::uint16_t port = free_udp_port();
  std::mutex mu;
  std::shared_ptr<session::SessionRegistry> registry;
  std::shared_ptr<net_traversal::UpnpState> upnp;
  std::optional<std::string> host_id;
  std::optional<std::string> host_pub;  // as the server named it to the last viewer
  std::vector<std::unique_ptr<pontra::test::WsTestClient>> viewers;
  std::vector<session::to_host::Hello> hellos;
  std::atomic<bool> stop_tees{false};
  std::vector<std::thread> tees;
};

TEST(HostSessionRoad, AnIncomingRequestStartsASessionThatTheHostEndsWhole) {
  SessionRoad road;
  const std::string id = road.connect_viewer("b");
  ASSERT_FALSE(id.empty()) << "the viewer could not ask to connect";
  auto record = road.record_of(id);
  ASSERT_FALSE(record.expired()) << "no session task started";
  std::optional<std::filesystem::path> journal;
  if (auto s = record.lock()) {
    ASSERT_TRUE(s->port_mapping) << "the session did not get the reserved port";
    EXPECT_EQ(s->port_mapping->port(), road.port);
    EXPECT_EQ(s->peer_id.size(), 9u);
    session::journal_event(*s, "note", json::Value::object());
    std::lock_guard lock(s->journal_mu);
    journal = s->journal->path;
  }
  EXPECT_TRUE(road.port_in_use());

  road.h.handle().send(cmd::End{id});
  const auto ended = wait_event<event::SessionEnded>(road.h);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->session, id);
  // The record's last reference may still be going on the session's thread when the weak one expires.
  EXPECT_TRUE(eventually([&] { return record.expired(); })) << "the session's record outlived its end";
  EXPECT_TRUE(eventually([&] { return !road.port_in_use(); })) << "the lease outlived the session";
  ASSERT_TRUE(journal);
  EXPECT_TRUE(eventually([&] { return !file_open_here(*journal); })) << "the journal stayed open";
  std::ifstream in(*journal);
  std::string header;
  ASSERT_TRUE(std::getline(in, header)) << "the journal was not written";
  EXPECT_NE(header.find(R"("peer_name":"Technik")"), std::string::npos) << header;

  // The next session may lease the freed port.
  const std::string next = road.connect_viewer("c");
  ASSERT_FALSE(next.empty());
  auto second = road.record_of(next);
  ASSERT_FALSE(second.expired());
  if (auto s = second.lock()) {
    EXPECT_TRUE(s->port_mapping);
  }

  // A host that stops ends the sessions it still has.
  EXPECT_TRUE(road.h.shutdown(15s));
  EXPECT_TRUE(eventually([&] { return second.expired(); })) << "a session outlived its host";
  EXPECT_TRUE(eventually([&] { return !road.port_in_use(); }));
}

TEST(HostSessionRoad, AnOfferThroughTheServerGetsTheSignedAnswerAndIceConnects) {
  SessionRoad road;
  pontra::test::TestViewer viewer;
  const std::string id = road.connect_viewer_with(std::string(64, 'd'), viewer.public_key());
  ASSERT_FALSE(id.empty()) << "the viewer could not ask to connect";
  ASSERT_TRUE(road.host_pub);
  auto& ws = *road.viewers.back();
  auto signal = [&](const json::Value& data) {
    json::Value m = json::Value::object();
    m.add("t", "signal");
    m.add("session", id);
    m.add("data", data);
    return ws.send(json::write(m, json::Style::compact, json::KeyOrder::as_built));
  };
  // The host forwards signalling only to a session it has started.
  ASSERT_FALSE(road.record_of(id).expired()) << "no session task started";
  auto offer = viewer.offer(id);
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(signal(*offer));

  // The host's answer comes back through the server; the viewer's candidates go the other way. A read that
  // times out drops the test client's connection (the host would hear the viewer gone), so only the answer is
  // read, with a generous limit; the connectivity checks find the host's addresses.
  while (!viewer.answer()) {
    auto frame = ws.receive_kind("signal", 10s);
    ASSERT_TRUE(frame) << "no answer: " << frame.error().message;
    const auto* data = frame->find("data");
    ASSERT_TRUE(data);
    auto delivered = viewer.deliver(*data);
    EXPECT_TRUE(delivered) << delivered.error().message;
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool connected = false;
  while (!connected && std::chrono::steady_clock::now() < until) {
    for (const auto& c : viewer.take_signals()) ASSERT_TRUE(signal(c));
    connected = viewer.wait_state(rtc::PeerConnectionState::connected, 50ms);
  }
  ASSERT_TRUE(connected) << "ICE did not connect through the signalling road";
  const auto answer = viewer.answer();
  ASSERT_TRUE(answer);
  const auto* sdp = answer->find("sdp");
  ASSERT_TRUE(sdp && sdp->find("sdp") && sdp->find("sdp")->if_string());
  EXPECT_TRUE(crypto::verify_dtls_binding(std::nullopt, *road.host_pub, id, "host", *sdp->find("sdp")->if_string(),
                                          identity::dtls_binding_fields(answer->find("dtls_sig"))))
      << "the answer is not signed by the key the server named for the host";
  EXPECT_TRUE(road.h.shutdown(15s));
}

TEST(HostSessionRoad, AnAdmittedViewerGetsItsGrantThenTheSummaryByeAndClose) {
  SessionRoad road;
  (void)pontra::test::LogCapture::get().take();
  pontra::test::TestViewer viewer;
  const std::string id = road.connect_viewer_with(std::string(64, 'e'), viewer.public_key());
  ASSERT_FALSE(id.empty()) << "the viewer could not ask to connect";
  auto& ws = *road.viewers.back();
  auto signal = [&](const json::Value& data) {
    json::Value m = json::Value::object();
    m.add("t", "signal");
    m.add("session", id);
    m.add("data", data);
    return ws.send(json::write(m, json::Style::compact, json::KeyOrder::as_built));
  };
  auto record = road.record_of(id);
  ASSERT_FALSE(record.expired()) << "no session task started";
  auto offer = viewer.offer(id);
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(signal(*offer));
  // A read that times out drops the test client's connection, which the server reports to the host as the
  // viewer gone: read only the answer, and let the connectivity checks find the host's addresses.
  while (!viewer.answer()) {
    auto frame = ws.receive_kind("signal", 10s);
    ASSERT_TRUE(frame) << "no answer";
    ASSERT_TRUE(viewer.deliver(*frame->find("data")));
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool open = false;
  while (!open && std::chrono::steady_clock::now() < until) {
    for (const auto& c : viewer.take_signals()) ASSERT_TRUE(signal(c));
    open = viewer.wait_channels_open(50ms);
  }
  ASSERT_TRUE(open) << "the data channels did not open";

  // The viewer's hello on "control" reaches the host, which asks at the computer.
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"hello","password":"","pake":false,"name":"Technik","win":"w-1"})"));
  const auto asked = wait_event<event::IncomingRequest>(road.h);
  ASSERT_TRUE(asked) << "the host did not ask at the computer";
  EXPECT_EQ(asked->session, id);
  const auto hellos = road.hellos_seen();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].session, id);
  EXPECT_EQ(hellos[0].offer_fp, crypto::normalize_fingerprints(*offer->find("sdp")->find("sdp")->if_string()));
  EXPECT_EQ(hellos[0].answer_fp,
            crypto::normalize_fingerprints(*viewer.answer()->find("sdp")->find("sdp")->if_string()));
  EXPECT_EQ(hellos[0].device_key, std::optional<std::string>(viewer.public_key()));
  EXPECT_EQ(hellos[0].name, "w-1");
  road.h.settle();
  session::Perm perm;
  perm.input = true;
  road.h.handle().send(cmd::Accept{id, perm});

  // "waiting" may come first, while the host asks at the computer.
  auto texts = viewer.control_texts();
  for (const auto until_caps = std::chrono::steady_clock::now() + 10s;
       std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind(R"({"t":"caps")", 0) == 0; }) &&
       std::chrono::steady_clock::now() < until_caps;)
    texts = viewer.control_texts(texts.size() + 1, 100ms);
  const auto granted = std::find_if(texts.begin(), texts.end(),
                                    [](const std::string& t) { return t.rfind(R"({"t":"auth_ok")", 0) == 0; });
  auto all = [&] {
    std::string out;
    for (const auto& r : pontra::test::LogCapture::get().take()) out += "LOG " + r.target + ": " + r.message + "\n";
    for (const auto& t : texts) out += t + "\n";
    return out;
  };
  ASSERT_TRUE(granted != texts.end() && texts.end() - granted >= 3) << "the grant did not arrive whole: " << all();
  EXPECT_EQ(granted[1].rfind(R"({"t":"clip_policy")", 0), 0u) << granted[1];
  EXPECT_EQ(granted[2].rfind(R"({"t":"caps","v":1)", 0), 0u) << granted[2];

  // After the admission a chat of the viewer reaches the host's "chat" event.
  ASSERT_TRUE(viewer.send_text("control", R"({"t":"chat","text":"dzien dobry"})"));
  const auto chat = wait_event<event::Chat>(road.h);
  ASSERT_TRUE(chat) << "the chat did not reach the host";
  EXPECT_EQ(chat->session, id);
  EXPECT_EQ(chat->text, "dzien dobry");
  texts = viewer.control_texts();

  const std::size_t before_end = texts.size();
  road.h.handle().send(cmd::End{id});
  texts = viewer.control_texts(before_end + 2, 10s);
  ASSERT_EQ(texts.size(), before_end + 2) << "the end did not reach the viewer: " << all();
  auto summary = json::parse(texts[texts.size() - 2]);
  ASSERT_TRUE(summary) << texts[texts.size() - 2];
  EXPECT_TRUE(summary->find("duration_s")) << texts[texts.size() - 2];
  auto bye = json::parse(texts.back());
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->find("t")->as_string(), std::optional<std::string_view>("bye"));
  EXPECT_FALSE(bye->find("reason")->as_string().value_or("").empty());
  EXPECT_TRUE(viewer.wait_control_closed(10s) || viewer.wait_state(rtc::PeerConnectionState::closed, 1ms) ||
              viewer.wait_state(rtc::PeerConnectionState::disconnected, 10s))
      << "the connection was not closed";

  bool ended = false;
  std::optional<event::SessionSummary> summary_event;
  const auto events_until = std::chrono::steady_clock::now() + 10s;
  while ((!ended || !summary_event) && std::chrono::steady_clock::now() < events_until) {
    if (auto ev = road.h.next_event(100ms)) {
      if (auto* e = std::get_if<event::SessionEnded>(&*ev); e && e->session == id) ended = true;
      if (auto* e = std::get_if<event::SessionSummary>(&*ev); e && e->session == id) summary_event = *e;
    }
  }
  EXPECT_TRUE(ended);
  ASSERT_TRUE(summary_event);
  EXPECT_EQ(json::write(summary_event->summary), json::write(*summary));
  EXPECT_TRUE(road.h.shutdown(15s));
}

// The viewer claims one key, but its offer's statement is signed by another: the session ends before any hello
// can reach the host's admission, so no trusted path ever sees the claimed key.
TEST(HostSessionRoad, AnOfferSignedByAnotherKeyThanTheClaimedOneEndsTheSessionBeforeAnyHello) {
  SessionRoad road;
  pontra::test::TestViewer viewer;
  pontra::test::TestViewer impostor;
  const std::string id = road.connect_viewer_with(std::string(64, 'f'), viewer.public_key());
  ASSERT_FALSE(id.empty()) << "the viewer could not ask to connect";
  auto& ws = *road.viewers.back();
  ASSERT_FALSE(road.record_of(id).expired()) << "no session task started";
  auto offer = viewer.offer(id, &impostor.key());
  ASSERT_TRUE(offer) << offer.error().message;
  json::Value m = json::Value::object();
  m.add("t", "signal");
  m.add("session", id);
  m.add("data", *offer);
  ASSERT_TRUE(ws.send(json::write(m, json::Style::compact, json::KeyOrder::as_built)));
  const auto ended = wait_event<event::SessionEnded>(road.h, 20s);
  ASSERT_TRUE(ended) << "the session went on after a statement by another key";
  EXPECT_EQ(ended->session, id);
  EXPECT_TRUE(road.hellos_seen().empty());
}

}  // namespace
}  // namespace pontra::host::test
