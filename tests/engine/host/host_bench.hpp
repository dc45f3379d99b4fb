#pragma once

// A host state driven by hand: its outward channels end here, a manual clock, and a session spawner that keeps
// every `SessionArgs` it was given together with the receiving end of the new session's commands.

#include <string>
#include <utility>
#include <vector>

#include "engine/host/handlers.hpp"
#include "engine/util/clock.hpp"
#include "support/log_capture.hpp"

namespace pontra::host::test {

struct HostBench {
  HostBench() {
    auto [etx, erx] = rt::Channel<HostEvent>();
    s.events = std::move(etx);
    events = std::move(erx);
    auto [otx, orx] = rt::Channel<signal::SignalOut>();
    s.signal_tx = std::move(otx);
    out = std::move(orx);
    s.deps.clock = &clock;
    s.deps.spawn_session = [this](session::SessionArgs a) {
      auto [tx, rx] = rt::Channel<session::SessionCmd>();
      spawned.push_back(std::move(a));
      inboxes.push_back(std::move(rx));
      return std::move(tx);
    };
    s.default_ice_servers = {"stun:127.0.0.1:19302"};
    pontra::test::LogCapture::get().take();
  }

  Now now() const { return Now::of(clock); }

  rt::Receiver<session::SessionCmd> add(std::string id, std::string from_id, SessionPhase phase) {
    auto [tx, rx] = rt::Channel<session::SessionCmd>();
    SessionEntry e;
    e.from_id = std::move(from_id);
    e.state = std::move(phase);
    e.cmd = std::move(tx);
    s.sessions.emplace(std::move(id), std::move(e));
    return std::move(rx);
  }

  std::vector<HostEvent> take_events() {
    std::vector<HostEvent> v;
    while (auto e = events.try_recv()) v.push_back(std::move(*e));
    return v;
  }
  std::vector<signal::SignalOut> take_out() {
    std::vector<signal::SignalOut> v;
    while (auto m = out.try_recv()) v.push_back(std::move(*m));
    return v;
  }
  static std::vector<session::SessionCmd> drain(rt::Receiver<session::SessionCmd>& inbox) {
    std::vector<session::SessionCmd> v;
    while (auto c = inbox.try_recv()) v.push_back(std::move(*c));
    return v;
  }
  // The messages logged since the last call.
  static std::vector<std::string> logged() {
    std::vector<std::string> v;
    for (auto& r : pontra::test::LogCapture::get().take()) v.push_back(std::move(r.message));
    return v;
  }

  util::ManualClock clock;
  HostState s;
  rt::Receiver<HostEvent> events;
  rt::Receiver<signal::SignalOut> out;
  std::vector<session::SessionArgs> spawned;
  std::vector<rt::Receiver<session::SessionCmd>> inboxes;
};

}  // namespace pontra::host::test
