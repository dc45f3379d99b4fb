#include <utility>
#include <vector>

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
  host_remember_ended(s, id, entry, now);
  log::info(kLogTarget, "sesja {} ({}): koniec - {}", id, entry.from_id, reason);
  host_keep_reconnect(s, entry, now);

  host_send_session(entry, session::session_cmd::EndReason{std::string(reason)});
  host_send_session(entry, session::session_cmd::Bye{std::string(code)});
  host_send_session(entry, session::session_cmd::Stop{});

  (void)s.signal_tx.send(bye_message(id, code, entry.accepted_at, now.mono));
  host_emit_event(s, event::SessionEnded{std::move(id), std::string(reason)});
}

void host_reject(HostState& s, std::string_view session_id, std::string_view code, std::string_view reason) {
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end()) return;
  std::string id = it->first;
  SessionEntry entry = std::move(it->second);
  s.sessions.erase(it);

  host_remember_ended(s, id, entry, Now::of(*s.deps.clock));
  log::info(kLogTarget, "sesja {} ({}): odmowa - {}", id, entry.from_id, reason);
  host_send_session(entry, session::session_cmd::Denied{std::string(code)});
  (void)s.signal_tx.send(
      signal::signal_out::Bye{id, code == "timeout" ? "timeout" : "rejected", std::nullopt, std::nullopt});
  host_emit_event(s, event::SessionEnded{std::move(id), std::string(reason)});
}

void host_end_by_user(HostState& s, std::string_view session_id, const Now& now) {
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end()) return;
  const std::string from_id = it->second.from_id;
  std::vector<std::string> ids{it->first};
  for (const auto& [id, entry] : s.sessions) {
    if (id != session_id && entry.from_id == from_id && entry.active()) ids.push_back(id);
  }
  for (const auto& id : ids) {
    host_grace_cancel(s, id);
    if (auto e = s.sessions.find(id); e != s.sessions.end()) {
      // No window and no granted set left: the end below must not open a new window for the viewer.
      s.reconnect_windows.erase(e->second.from_id);
      e->second.granted.reset();
      // The session keeps the first reason it hears, so it records "host_ended" while the rest says "closed".
      host_send_session(e->second, session::session_cmd::EndReason{"host_ended"});
    }
    host_end_session(s, id, "closed", "closed", now);
  }
}

}  // namespace pontra::host
