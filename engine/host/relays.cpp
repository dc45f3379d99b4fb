#include <fmt/format.h>

#include <memory>
#include <utility>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"

namespace pontra::host {
namespace {

using PingCell = signal::Locked<RelayPings>;

RelayPings copy_pings(const PingCell& cell) {
  std::lock_guard lock(cell.mu);
  return cell.value;
}

std::optional<std::string> active_id(const std::vector<signal::RelayInfo>& relays, std::string_view preferred,
                                     const RelayPings& pings) {
  const signal::RelayInfo* chosen = pick_relay(relays, preferred, pings);
  if (!chosen) return std::nullopt;
  return chosen->id;
}

std::string describe_pings(const RelayPings& pings) {
  std::string out = "[";
  for (const auto& [id, rtt] : pings) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {} ms", id, rtt.count());
  }
  out += "]";
  return out;
}

using Pinger = std::function<rt::Awaitable<std::optional<std::chrono::milliseconds>>(signal::RelayInfo)>;

// Every relay is measured at once; the answers are collected in list order, a relay that did not answer adds
// nothing. The task that finishes last leaves its results and its event last.
rt::Awaitable<void> host_relay_ping_task(std::vector<signal::RelayInfo> relays, std::string preferred,
                                         std::shared_ptr<PingCell> results, rt::Sender<HostEvent> events, Pinger ping) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto slots = std::make_shared<std::vector<std::optional<std::chrono::milliseconds>>>(relays.size());
  std::vector<rt::Task> pings;
  pings.reserve(relays.size());
  for (std::size_t i = 0; i < relays.size(); ++i) {
    auto one = [](Pinger ping, signal::RelayInfo relay, decltype(slots) slots, std::size_t i) -> rt::Awaitable<void> {
      (*slots)[i] = co_await ping(std::move(relay));
    };
    pings.push_back(rt::spawn(ex, one(ping, relays[i], slots, i)));
  }
  RelayPings collected;
  for (std::size_t i = 0; i < pings.size(); ++i) {
    // A ping that failed or was cancelled leaves its slot empty.
    (void)co_await pings[i].join();
    if ((*slots)[i]) collected.emplace_back(relays[i].id, *(*slots)[i]);
  }
  log::info(kLogTarget, "przekazniki: ping {}", describe_pings(collected));
  auto active = active_id(relays, preferred, collected);
  {
    std::lock_guard lock(results->mu);
    results->value = collected;
  }
  (void)events.send(event::Relays{std::move(relays), std::move(active)});
}

}  // namespace

const signal::RelayInfo* pick_relay(const std::vector<signal::RelayInfo>& relays, std::string_view preferred,
                                    const RelayPings& pings) {
  if (relays.empty()) return nullptr;
  if (!preferred.empty()) {
    for (const auto& r : relays) {
      if (r.id == preferred) return &r;
    }
  }
  const signal::RelayInfo* best = nullptr;
  std::chrono::milliseconds best_rtt{};
  for (const auto& r : relays) {
    for (const auto& [id, rtt] : pings) {
      if (id != r.id) continue;
      if (!best || rtt < best_rtt) {
        best = &r;
        best_rtt = rtt;
      }
      break;  // only the first measurement of a relay counts
    }
  }
  return best ? best : &relays.front();
}

void host_emit_relays(HostState& s) {
  if (!s.turn || s.turn->relays.empty()) return;
  const RelayPings pings = copy_pings(*s.cells.relay_pings);
  auto active = active_id(s.turn->relays, s.preferred_relay, pings);
  host_emit_event(s, event::Relays{s.turn->relays, std::move(active)});
}

void host_publish_relays(HostState& s) {
  if (!s.turn) return;
  host_emit_relays(s);
  if (s.turn->relays.size() < 2 || !s.deps.ping_relay || !s.deps.runtime) return;
  // Detached: a task still measuring is not stopped, each one finishes on its own.
  (void)s.deps.runtime->spawn(
      host_relay_ping_task(s.turn->relays, s.preferred_relay, s.cells.relay_pings, s.events, s.deps.ping_relay));
}

std::vector<session::IceServer> host_session_ice_servers(HostState& s) {
  std::vector<session::IceServer> servers;
  if (s.turn) {
    const RelayPings pings = copy_pings(*s.cells.relay_pings);
    const signal::RelayInfo* chosen = pick_relay(s.turn->relays, s.preferred_relay, pings);
    const auto& urls = chosen ? chosen->urls : s.turn->urls;
    if (!urls.empty()) servers.push_back(session::IceServer{urls, s.turn->username, s.turn->credential});
  }
  if (!s.default_ice_servers.empty()) servers.push_back(session::IceServer{s.default_ice_servers, "", ""});
  return servers;
}

signal::signal_out::Bye bye_message(std::string_view session_id, std::string_view reason,
                                    std::optional<rt::TimePoint> authorized_at, rt::TimePoint now) {
  signal::signal_out::Bye bye{std::string(session_id), std::string(reason), std::nullopt, std::nullopt};
  if (authorized_at) {
    bye.authorized = true;
    const auto ran = now - *authorized_at;
    bye.duration =
        ran.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(ran).count()) : 0;
  }
  return bye;
}

}  // namespace pontra::host
