#pragma once

// The host with the real session spawner, the real signalling client and the local signalling server, for tests
// that take a session the whole way from the viewer's request to its end.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

using pontra::test::eventually;

// A UDP port that was free a moment ago.
inline std::uint16_t free_udp_port() {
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

// The host with the real session spawner, the real signalling client and the local server, and a viewer on it.
struct SessionRoad {
  // `platform`: what every session gets (none: a fake one); `wire`: further changes to the host's fakes, made
  // before the host starts.
  explicit SessionRoad(std::shared_ptr<platform::Platform> platform = nullptr,
                       const std::function<void(HostDeps&)>& wire = {}) {
    h.use_real_signal_client(server.ca_pem());
    session::SessionEnv env;
    env.runtime = &h.runtime;
    env.clock = &h.clock;
    env.local_addresses = {"127.0.0.1"};
    h.deps.session_platform = platform ? std::move(platform) : std::make_shared<pontra::test::FakePlatform>();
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
    if (wire) wire(h.deps);
    h.start(HostHarness::server_args(server.wss_url()));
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

  // The last viewer's "signal" to session `id` through the server.
  bool signal(const std::string& id, const json::Value& data) {
    json::Value m = json::Value::object();
    m.add("t", "signal");
    m.add("session", id);
    m.add("data", data);
    return viewers.back()->send(json::write(m, json::Style::compact, json::KeyOrder::as_built)).has_value();
  }

  // The test viewer offers on session `id` through the server, takes the host's answer and sends its candidates
  // until the data channels are open; the offer then, nothing (with the failure recorded) otherwise. A read that
  // times out drops the test client's connection, which the server reports to the host as the viewer gone: only
  // the answer is read, with a generous limit, and the connectivity checks find the host's addresses.
  std::optional<json::Value> offer_and_open(pontra::test::TestViewer& viewer, const std::string& id) {
    auto offer = viewer.offer(id);
    if (!offer) {
      ADD_FAILURE() << offer.error().message;
      return std::nullopt;
    }
    if (!signal(id, *offer)) {
      ADD_FAILURE() << "the offer could not be sent";
      return std::nullopt;
    }
    while (!viewer.answer()) {
      auto frame = viewers.back()->receive_kind("signal", std::chrono::seconds(10));
      if (!frame || !frame->find("data") || !viewer.deliver(*frame->find("data"))) {
        ADD_FAILURE() << "no answer";
        return std::nullopt;
      }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& c : viewer.take_signals()) {
        if (!signal(id, c)) {
          ADD_FAILURE() << "a candidate could not be sent";
          return std::nullopt;
        }
      }
      if (viewer.wait_channels_open(std::chrono::milliseconds(50))) return std::move(*offer);
    }
    // How far the viewer came, and the log where the test captures it.
    std::string seen;
    for (auto st : viewer.states()) seen += std::string(rtc::state_name(st)) + " ";
    std::string dtls;
    for (const auto& e : viewer.stats().entries)
      if (const auto* t = std::get_if<rtc::TransportStats>(&e))
        dtls = t->dtls_state + (t->selected_candidate_pair_id.empty() ? ", no pair selected" : ", a pair selected");
    std::string logs;
    for (const auto& r : pontra::test::LogCapture::get().take()) logs += "LOG " + r.target + ": " + r.message + "\n";
    ADD_FAILURE() << "the data channels did not open; the viewer's states: " << seen << "; DTLS: " << dtls << "\n"
                  << logs;
    return std::nullopt;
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

}  // namespace pontra::host::test
