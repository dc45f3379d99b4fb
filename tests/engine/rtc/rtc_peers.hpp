#pragma once

// Two ICE + DTLS-SRTP stacks in one process, wired to each other: credentials and trickled candidates are handed
// across directly, as the signalling would. Everything runs on the test's thread through a small loop that the
// agents' threads post their wake-ups into.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/rtc/dtls_srtp_transport.hpp"
#include "engine/rtc/ice_transport.hpp"

namespace pontra::rtc::test {

class Loop {
 public:
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  // Runs posted work, and `tick` whenever `deadline` has passed, until `done` holds or `limit` has passed.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit,
                 const std::function<std::optional<std::chrono::steady_clock::time_point>()>& deadline = {},
                 const std::function<void()>& tick = {}) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= give_up) return false;
      auto wake_at = give_up;
      if (deadline) {
        if (auto d = deadline(); d && *d < wake_at) wake_at = *d;
      }
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, wake_at, [&] { return !jobs_.empty(); });
        batch.swap(jobs_);
      }
      for (auto& job : batch) job();
      if (tick) tick();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

struct PeerOptions {
  std::vector<IceServer> servers;
  bool relay_only = false;
  std::string trust_anchors_pem;
  bool ice_tcp = true;
  std::vector<std::string> local_addresses = {"127.0.0.1"};  // nothing leaves loopback; empty: every interface
};

struct Peer {
  Loop& loop;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::shared_ptr<const Certificate> cert = Certificate::generate().value();
  std::unique_ptr<IceTransport> ice;
  std::unique_ptr<DtlsSrtpTransport> dtls;
  Peer* remote = nullptr;
  std::vector<IceLocalCandidate> candidates;
  std::vector<IceCandidateError> errors;
  bool gathered = false;
  std::vector<Bytes> rtp_in;

  Peer(Loop& l, IceRole role, const PeerOptions& o) : loop(l) {
    IceConfig cfg;
    cfg.role = role;
    cfg.servers = o.servers;
    cfg.relay_only = o.relay_only;
    cfg.ice_tcp = o.ice_tcp;
    cfg.trust_anchors_pem = o.trust_anchors_pem;
    cfg.local_addresses = o.local_addresses;
    std::weak_ptr<bool> weak = alive;
    ice = IceTransport::create(cfg, [this, weak] {
            loop.post([this, weak] {
              if (weak.lock()) ice->drain();
            });
          }).value();
    ice->on_event([this](const IceEvent& ev) { on_event(ev); });
  }

  ~Peer() {
    alive.reset();
    dtls.reset();
    ice.reset();
  }

  void start_dtls(DtlsRole role, std::vector<Fingerprint> expected) {
    DtlsConfig cfg;
    cfg.certificate = cert;
    cfg.role = role;
    cfg.remote_fingerprints = std::move(expected);
    dtls = DtlsSrtpTransport::create(ice.get(), cfg).value();
    dtls->on_rtp([this](Packet p) { rtp_in.emplace_back(p.begin(), p.end()); });
  }

  void on_event(const IceEvent& ev) {
    if (auto* c = std::get_if<IceLocalCandidate>(&ev)) {
      candidates.push_back(*c);
      if (remote != nullptr) (void)remote->ice->add_remote_candidate(c->line);
    } else if (std::holds_alternative<IceGatheringDone>(ev)) {
      gathered = true;
      if (remote != nullptr) remote->ice->end_of_remote_candidates();
    } else if (auto* e = std::get_if<IceCandidateError>(&ev)) {
      errors.push_back(*e);
    }
  }
};

// A (controlling, DTLS client) and B (controlled, DTLS server).
struct PeerPair {
  Loop loop;
  std::unique_ptr<Peer> a, b;

  explicit PeerPair(const PeerOptions& o = {}) {
    a = std::make_unique<Peer>(loop, IceRole::controlling, o);
    b = std::make_unique<Peer>(loop, IceRole::controlled, o);
    a->remote = b.get();
    b->remote = a.get();
    EXPECT_TRUE(a->ice->set_remote_credentials(b->ice->local_credentials()));
    EXPECT_TRUE(b->ice->set_remote_credentials(a->ice->local_credentials()));
  }

  void start(bool wrong_fingerprint_at_b = false) {
    a->start_dtls(DtlsRole::client, {b->cert->fingerprint()});
    auto stranger = Certificate::generate().value();
    b->start_dtls(DtlsRole::server, {(wrong_fingerprint_at_b ? stranger : a->cert)->fingerprint()});
    a->ice->gather();
    b->ice->gather();
  }

  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return loop.run_until(
        done, limit,
        [this]() -> std::optional<std::chrono::steady_clock::time_point> {
          std::optional<std::chrono::steady_clock::time_point> d;
          for (Peer* p : {a.get(), b.get()}) {
            if (!p || !p->dtls) continue;
            if (auto pd = p->dtls->deadline(); pd && (!d || *pd < *d)) d = pd;
          }
          return d;
        },
        [this] {
          for (Peer* p : {a.get(), b.get()})
            if (p && p->dtls) p->dtls->tick();
        });
  }

  bool both(Transport::State s) const { return a->dtls->state() == s && b->dtls->state() == s; }
};

inline Bytes rtp_packet(std::uint16_t seq, std::size_t size = 1200) {
  Bytes p{0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 1, 0, 0, 0, 5};
  p.resize(size, static_cast<std::uint8_t>(seq));
  return p;
}

}  // namespace pontra::rtc::test
