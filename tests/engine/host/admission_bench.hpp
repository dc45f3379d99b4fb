#pragma once

// A host state with its outward channels and a data folder, driven by direct handler calls at an explicit time.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/host/handlers.hpp"
#include "support/temp_dir.hpp"

namespace pontra::host::test {

using namespace std::chrono_literals;

inline constexpr std::uint64_t kWallStart = 1'700'000'000;

struct Bench {
  Bench() {
    auto [etx, erx] = rt::Channel<HostEvent>();
    s.events = std::move(etx);
    events = std::move(erx);
    auto [otx, orx] = rt::Channel<signal::SignalOut>();
    s.signal_tx = std::move(otx);
    out = std::move(orx);
    s.deps.data_dir = dir.path();
  }

  // A session whose viewer proved the key "key-<from_id>" that the server announced.
  SessionEntry& add(const std::string& id, const std::string& from_id, SessionPhase phase = phase::AwaitHello{}) {
    auto [tx, rx] = rt::Channel<session::SessionCmd>();
    SessionEntry e;
    e.from_id = from_id;
    e.from_name = "Technik " + from_id;
    e.from_pub = "key-" + from_id;
    e.device_key = e.from_pub;
    e.hello_name = "laptop";
    e.state = std::move(phase);
    e.cmd = std::move(tx);
    inboxes.insert_or_assign(id, std::move(rx));
    return s.sessions.insert_or_assign(id, std::move(e)).first->second;
  }

  std::vector<session::SessionCmd> cmds(const std::string& id) {
    std::vector<session::SessionCmd> got;
    auto it = inboxes.find(id);
    if (it == inboxes.end()) return got;
    while (auto c = it->second.try_recv()) got.push_back(std::move(*c));
    return got;
  }
  std::vector<HostEvent> all_events() {
    std::vector<HostEvent> got;
    while (auto e = events.try_recv()) got.push_back(std::move(*e));
    return got;
  }
  std::vector<signal::SignalOut> sent() {
    std::vector<signal::SignalOut> got;
    while (auto m = out.try_recv()) got.push_back(std::move(*m));
    return got;
  }

  void advance(rt::Duration d) {
    now.mono += d;
    now.wall += std::chrono::duration_cast<util::Clock::wall_time_point::duration>(d);
  }
  std::uint64_t unix() const { return unix_now(now); }

  pontra::test::TempDir dir;
  Now now{rt::TimePoint(1000s), util::Clock::wall_time_point(std::chrono::seconds(kWallStart))};
  HostState s;
  rt::Receiver<HostEvent> events;
  rt::Receiver<signal::SignalOut> out;
  std::map<std::string, rt::Receiver<session::SessionCmd>> inboxes;
};

template <class T, class V>
std::vector<T> all_of_kind(const std::vector<V>& items) {
  std::vector<T> got;
  for (const auto& i : items) {
    if (const auto* t = std::get_if<T>(&i)) got.push_back(*t);
  }
  return got;
}

template <class T, class V>
std::optional<T> one_of_kind(const std::vector<V>& items) {
  auto got = all_of_kind<T>(items);
  if (got.size() != 1) return std::nullopt;
  return got.front();
}

inline session::Perm all_flags() {
  return session::Perm{true, true, true, true, true, true, true, true, true, true, true};
}

}  // namespace pontra::host::test
