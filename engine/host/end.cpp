#include <chrono>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"

namespace pontra::host {

void host_end_session(HostState& s, std::string_view session_id, std::string_view code, std::string_view reason,
                      const Now& now) {
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end()) return;
  std::string id = it->first;
  SessionEntry entry = std::move(it->second);
  s.sessions.erase(it);

  s.host_ended_sessions.insert_or_assign(id, HostEndedSession{entry.from_id, now.mono});
  log::info(kLogTarget, "sesja {} ({}): koniec - {}", id, entry.from_id, reason);

  host_send_session(entry, session::session_cmd::EndReason{std::string(reason)});
  host_send_session(entry, session::session_cmd::Bye{std::string(code)});
  host_send_session(entry, session::session_cmd::Stop{});

  signal::signal_out::Bye bye{id, std::string(code), std::nullopt, std::nullopt};
  if (entry.accepted_at) {
    bye.authorized = true;
    const auto ran = now.mono - *entry.accepted_at;
    bye.duration =
        ran.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(ran).count()) : 0;
  }
  (void)s.signal_tx.send(std::move(bye));
  host_emit_event(s, event::SessionEnded{std::move(id), std::string(reason)});
}

void host_reject(HostState& s, std::string_view session_id, std::string_view code, std::string_view reason) {
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end()) return;
  std::string id = it->first;
  SessionEntry entry = std::move(it->second);
  s.sessions.erase(it);

  log::info(kLogTarget, "sesja {} ({}): odmowa - {}", id, entry.from_id, reason);
  host_send_session(entry, session::session_cmd::Denied{std::string(code)});
  (void)s.signal_tx.send(
      signal::signal_out::Bye{id, code == "timeout" ? "timeout" : "rejected", std::nullopt, std::nullopt});
  host_emit_event(s, event::SessionEnded{std::move(id), std::string(reason)});
}

}  // namespace pontra::host
