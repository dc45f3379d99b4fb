#pragma once

// A host state with its outward channels, driven by hand: handlers are called directly with an explicit `now`.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/host/handlers.hpp"

namespace pontra::host::test {

using namespace std::chrono_literals;

struct StateBench {
  StateBench() {
    auto [etx, erx] = rt::Channel<HostEvent>();
    s.events = std::move(etx);
    events = std::move(erx);
    auto [otx, orx] = rt::Channel<signal::SignalOut>();
    s.signal_tx = std::move(otx);
    out = std::move(orx);
  }

  // Adds a session record and returns the receiving end of its command channel.
  rt::Receiver<session::SessionCmd> add(const std::string& id, std::string from_id, SessionPhase phase) {
    auto [tx, rx] = rt::Channel<session::SessionCmd>();
    SessionEntry e;
    e.from_id = std::move(from_id);
    e.from_name = "Technik " + e.from_id;
    e.state = std::move(phase);
    e.cmd = std::move(tx);
    s.sessions.insert_or_assign(id, std::move(e));
    return std::move(rx);
  }
  SessionEntry& at(const std::string& id) { return s.sessions.at(id); }

  void advance(rt::Duration d) {
    now.mono += d;
    now.wall += std::chrono::duration_cast<util::Clock::wall_time_point::duration>(d);
  }
  std::uint64_t wall_ms() const { return now_unix_ms(now); }

  std::vector<HostEvent> take_events() { return drain(events); }
  std::vector<signal::SignalOut> take_out() { return drain(out); }

  template <class T>
  static std::vector<T> drain(rt::Receiver<T>& r) {
    std::vector<T> v;
    while (auto m = r.try_recv()) v.push_back(std::move(*m));
    return v;
  }

  Now now{rt::TimePoint(100000s), util::Clock::wall_time_point(1700000000s)};
  HostState s;
  rt::Receiver<HostEvent> events;
  rt::Receiver<signal::SignalOut> out;
};

inline signal::Invite invite(signal::InvitePerm perm = {}, bool help = false) {
  signal::Invite i;
  i.perm = perm;
  i.help = help;
  return i;
}

inline EndedSession ended_at(rt::TimePoint t) {
  EndedSession e;
  e.ended_at = t;
  return e;
}

// The elements of `v` that hold alternative `T`.
template <class T, class V>
std::vector<T> only(const std::vector<V>& v) {
  std::vector<T> r;
  for (const auto& x : v) {
    if (const auto* p = std::get_if<T>(&x)) r.push_back(*p);
  }
  return r;
}

}  // namespace pontra::host::test
