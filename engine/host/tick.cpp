#include "engine/host/tick.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"

namespace pontra::host {

namespace {

using namespace std::chrono_literals;

constexpr auto kRestartDeadAfter = 120s;
constexpr auto kReconnectWindow = 120s;
constexpr auto kHostEndedKept = 30s;
constexpr auto kRecentEndedKept = 3600s;
constexpr auto kLimitWarning = 60s;
constexpr std::uint64_t kPassRefreshTicks = 60;

std::uint64_t saturate(double secs) {
  if (!(secs > 0)) return 0;
  if (secs >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(secs);
}

double as_secs(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Drops the records older than `keep`; a record exactly `keep` old or with a time ahead of the clock stays.
template <class Map, class At>
void retain_younger(Map& map, rt::TimePoint now, rt::Duration keep, At at) {
  std::erase_if(map, [&](const auto& item) { return now > at(item.second) && now - at(item.second) > keep; });
}

void restart_window_unused(HostState& s, const Now& now) {
  if (!s.restart_grace_saved_at || now.mono - *s.restart_grace_saved_at < kRestartDeadAfter) return;
  log::info(kLogTarget, "restart: komputer nie uruchomil sie ponownie - okno powrotu bez akceptacji skasowane");
  if (s.deps.data_dir) {
    std::error_code ec;
    std::filesystem::remove(*s.deps.data_dir / "restart-grace.json", ec);
  }
  s.restart_grace_saved_at.reset();
}

void refresh_passes(HostState& s, const Now& now) {
  if (s.tick_count % kPassRefreshTicks != 0) return;
  std::vector<std::string> viewers;
  for (const auto& [id, e] : s.sessions) {
    if (e.active() && !e.via_invite) viewers.push_back(e.from_id);
  }
  for (const auto& from_id : viewers) pass_touch(s, from_id, now);
}

void invitation_limits(HostState& s, const Now& now) {
  std::vector<std::pair<std::string, std::uint64_t>> warnings;
  std::vector<std::string> ending;
  for (auto& [id, e] : s.sessions) {
    if (!e.limit_deadline) continue;
    if (now.mono >= *e.limit_deadline) {
      ending.push_back(id);
    } else if (!e.limit_warned && *e.limit_deadline - now.mono <= kLimitWarning) {
      e.limit_warned = true;
      const auto left = secs_nearest(*e.limit_deadline - now.mono);
      host_send_session(e, session::session_cmd::SessionLimit{left});
      warnings.emplace_back(id, left);
    }
  }
  for (auto& [id, left] : warnings) host_emit_event(s, event::SessionLimit{std::move(id), left});
  for (const auto& id : ending) host_end_session(s, id, "closed", "invite_limit", now);
}

void idle_limits(HostState& s, const Now& now) {
  const auto now_ms = now_unix_ms(now);
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> warnings;
  std::vector<std::string> idle;
  for (auto& [id, e] : s.sessions) {
    if (!e.active()) continue;
    const auto last = e.activity->last_ms.load();
    const std::chrono::milliseconds idle_for(now_ms > last ? now_ms - last : 0);
    const std::chrono::nanoseconds limit = e.activity->idle.load() ? s.idle_limit : std::chrono::seconds(0);
    const auto d = idle_decision(idle_for, limit, e.idle_warned);
    switch (d.kind) {
      case IdleDecision::Kind::warn:
        e.idle_warned = true;
        host_send_session(e, session::session_cmd::Idle{d.left_secs});
        warnings.emplace_back(id, d.left_secs);
        break;
      case IdleDecision::Kind::clear:
        e.idle_warned = false;
        host_send_session(e, session::session_cmd::Idle{std::nullopt});
        warnings.emplace_back(id, std::nullopt);
        break;
      case IdleDecision::Kind::disconnect:
        idle.push_back(id);
        break;
      case IdleDecision::Kind::nothing:
        break;
    }
  }
  for (auto& [id, left] : warnings) host_emit_event(s, event::IdleWarning{std::move(id), left});
  for (const auto& id : idle) {
    auto it = s.sessions.find(id);
    if (it == s.sessions.end()) continue;
    const std::string from_id = it->second.from_id;
    log::info(kLogTarget, "sesja {} ({}): bezczynna przez {} min - rozlaczam", id, from_id, s.idle_limit.count() / 60);
    pass_delete(s, from_id);
    host_grace_cancel(s, id);
    s.reconnect_windows.erase(from_id);
    it = s.sessions.find(id);
    if (it != s.sessions.end()) it->second.granted.reset();
    host_end_session(s, id, "closed", "idle", now);
  }
}

void deadlines(HostState& s, const Now& now) {
  enum class Waits { consent, server, other };
  std::vector<std::pair<std::string, Waits>> due;
  for (const auto& [id, e] : s.sessions) {
    if (!e.deadline || now.mono < *e.deadline) continue;
    const Waits w = std::holds_alternative<phase::AwaitConsent>(e.state)  ? Waits::consent
                    : std::holds_alternative<phase::AwaitServer>(e.state) ? Waits::server
                                                                          : Waits::other;
    due.emplace_back(id, w);
  }
  for (const auto& [id, w] : due) {
    if (w == Waits::consent) {
      host_reject(s, id, "timeout", "timeout");
    } else if (w == Waits::server) {
      host_return_help_ticket(s, id, now);
      host_end_session(s, id, "failed", "unconfirmed", now);
    } else {
      host_end_session(s, id, "timeout", "timeout", now);
    }
  }
}

}  // namespace

std::uint64_t secs_nearest(std::chrono::nanoseconds d) { return saturate(std::round(as_secs(d))); }
std::uint64_t secs_up(std::chrono::nanoseconds d) { return saturate(std::ceil(as_secs(d))); }

IdleDecision idle_decision(std::chrono::nanoseconds idle, std::chrono::nanoseconds limit, bool warned) {
  const IdleDecision keep{warned ? IdleDecision::Kind::clear : IdleDecision::Kind::nothing, 0};
  if (limit.count() == 0) return keep;
  if (idle >= limit) return {IdleDecision::Kind::disconnect, 0};
  const auto left = limit - idle;
  const std::chrono::nanoseconds window = limit < 120s ? limit / 2 : std::chrono::nanoseconds(60s);
  if (left > window) return keep;
  if (warned) return {};
  return {IdleDecision::Kind::warn, secs_up(left)};
}

void host_tick(HostState& s, const Now& now) {
  ++s.tick_count;
  restart_window_unused(s, now);
  refresh_passes(s, now);
  retain_younger(s.reconnect_windows, now.mono, kReconnectWindow, [](const ReconnectWindow& w) { return w.since; });
  retain_younger(s.host_ended_sessions, now.mono, kHostEndedKept, [](const HostEndedSession& e) { return e.ended_at; });
  retain_younger(s.recent_ended, now.mono, kRecentEndedKept, [](const EndedSession& e) { return e.ended_at; });
  invitation_limits(s, now);
  idle_limits(s, now);
  deadlines(s, now);
}

}  // namespace pontra::host
