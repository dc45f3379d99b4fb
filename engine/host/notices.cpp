#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::host {
namespace {

using namespace std::chrono_literals;
namespace in = signal::signal_in;

constexpr std::size_t kMaxEnded = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_version(std::string_view v) {
  if (v.empty() || v.size() > 32 || !is_digit(v.front())) return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return util::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), util::is_word_char);
}

bool valid_category(std::string_view c) {
  return c.size() <= 32 && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
}

bool valid_device(std::string_view d) {
  return d.size() >= 6 && d.size() <= 12 && std::all_of(d.begin(), d.end(), is_digit);
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    pos += std::max<std::size_t>(1, util::utf8_sequence_length(text.substr(pos)));
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

bool revokes(std::string_view reason) { return reason == "revoked" || reason == "disconnect"; }

}  // namespace

void on_signal_msg(HostState& s, in::Signal&& m, const Now&) {
  auto it = s.sessions.find(m.session);
  if (it == s.sessions.end()) return;
  host_send_session(it->second, session::session_cmd::Signal{std::move(m.data)});
}

void on_signal_msg(HostState& s, in::Bye&& m, const Now& now) {
  host_return_help_ticket(s, m.session, now);
  auto it = s.sessions.find(m.session);
  if (it != s.sessions.end()) {
    SessionEntry entry = std::move(it->second);
    s.sessions.erase(it);
    host_remember_ended(s, m.session, entry, now);
    host_send_session(entry, session::session_cmd::EndReason{"viewer_ended"});
    host_send_session(entry, session::session_cmd::Stop{});
    const std::string reason = m.reason.empty() ? std::string("closed") : m.reason;
    log::info(kLogTarget, "sesja {} ({}): bye od podgladu - {}", m.session, entry.from_id, reason);
    if (revokes(reason)) {
      pass_delete(s, entry.from_id);
      s.reconnect_windows.erase(entry.from_id);
    } else {
      host_keep_reconnect(s, entry, now);
    }
    host_emit_event(s, event::SessionEnded{m.session, reason});
    return;
  }
  if (!revokes(m.reason)) return;
  // The host ended the session moments ago; the viewer's revocation still applies to what it left behind.
  auto ended = s.host_ended_sessions.find(m.session);
  if (ended == s.host_ended_sessions.end()) return;
  const HostEndedSession rec = std::move(ended->second);
  s.host_ended_sessions.erase(ended);
  if (now.mono - rec.ended_at > 30s || rec.from_id.empty()) return;
  log::info(kLogTarget, "sesja {} ({}): spozniony bye - {}, przepustka skasowana", m.session, rec.from_id, m.reason);
  pass_delete(s, rec.from_id);
  s.reconnect_windows.erase(rec.from_id);
}

void on_signal_msg(HostState& s, in::AcceptedOk&& m, const Now& now) {
  auto it = s.sessions.find(m.session);
  if (it == s.sessions.end()) return;
  const auto* waiting = std::get_if<phase::AwaitServer>(&it->second.state);
  if (!waiting) return;
  const phase::AwaitServer held = *waiting;
  log::info(kLogTarget, "sesja {}: serwer zapisal zgode", m.session);
  host_authorize(s, m.session, held.perm, held.remember, now);
}

void on_signal_msg(HostState& s, in::Error&& m, const Now&) {
  log::warn(kLogTarget, "sygnalizacja: blad {}: {}", m.code, m.msg);
  host_emit_event(s, event::SignalError{std::move(m.code), std::move(m.msg)});
}

void on_signal_msg(HostState& s, in::UpdateAvailable&& m, const Now&) {
  if (!valid_version(m.version)) {
    log::warn(kLogTarget, "sygnalizacja: update_available z niepoprawna wersja - pomijam");
    return;
  }
  log::info(kLogTarget, "sygnalizacja: dostepna wersja {}", m.version);
  host_emit_event(s, event::UpdateAvailable{std::move(m.version)});
}

void on_signal_msg(HostState& s, in::HelpRequest&& m, const Now&) {
  if (!valid_request_id(m.id) || !valid_category(m.category)) {
    log::warn(kLogTarget, "sygnalizacja: help_request z niepoprawnymi polami - pomijam");
    return;
  }
  log::info(kLogTarget, "sygnalizacja: nowe zgloszenie pomocy");
  host_emit_event(s, event::HelpRequest{std::move(m.id), std::move(m.category), first_chars(m.excerpt, 200)});
}

void on_signal_msg(HostState& s, in::SupportRequest&& m, const Now&) {
  if (!valid_request_id(m.id) || !valid_device(m.device)) {
    log::warn(kLogTarget, "sygnalizacja: support_request z niepoprawnymi polami - pomijam");
    return;
  }
  log::info(kLogTarget, "sygnalizacja: bliska osoba prosi o pomoc");
  host_emit_event(s, event::SupportRequest{std::move(m.id), std::move(m.device), first_chars(m.name, 64)});
}

void host_remember_ended(HostState& s, std::string_view session_id, const SessionEntry& entry, const Now& now) {
  const bool strong = host_session_is_strong(s, entry, now);
  std::erase_if(s.recent_ended, [&](const auto& kv) { return now.mono - kv.second.ended_at > 3600s; });
  if (s.recent_ended.size() >= kMaxEnded) {
    auto oldest = std::min_element(s.recent_ended.begin(), s.recent_ended.end(),
                                   [](const auto& a, const auto& b) { return a.second.ended_at < b.second.ended_at; });
    s.recent_ended.erase(oldest);
  }
  s.recent_ended.insert_or_assign(
      std::string(session_id),
      EndedSession{entry.from_id, entry.from_name, entry.from_alias, entry.message, entry.tech, strong, now.mono});
}

void host_keep_reconnect(HostState& s, const SessionEntry& entry, const Now& now) {
  if (!entry.active() || entry.via_invite) return;
  pass_touch(s, entry.from_id, now);
  if (!entry.granted) return;
  s.reconnect_windows.insert_or_assign(entry.from_id,
                                       ReconnectWindow{entry.device_key, entry.owner_basis, *entry.granted, now.mono});
}

void host_return_help_ticket(HostState& s, std::string_view session_id, const Now& now) {
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end()) return;
  const SessionEntry& e = it->second;
  if (!std::holds_alternative<phase::AwaitServer>(e.state) || !e.help_ticket) return;
  if (e.help_ticket->expires_at <= unix_now(now)) return;
  log::info(kLogTarget, "sesja {}: bez potwierdzenia serwera - bilet zgloszenia {} wraca", session_id,
            e.help_ticket->ticket);
  s.help_tickets.insert_or_assign(e.help_ticket->ticket, e.help_ticket->expires_at);
}

void pass_touch(HostState& s, std::string_view from_id, const Now& now) {
  if (!s.passes_path) return;
  auto read = read_pass_map(*s.passes_path);
  if (!read) return;
  PassMap& passes = *read;
  auto it = passes.find(from_id);
  if (it == passes.end()) return;
  it->second.last = unix_now(now);
  (void)write_plain(*s.passes_path, pass_map_json(passes));
}

void pass_delete(HostState& s, std::string_view from_id) {
  if (!s.passes_path) return;
  auto read = read_pass_map(*s.passes_path);
  if (!read) return;
  PassMap& passes = *read;
  auto it = passes.find(from_id);
  if (it == passes.end()) return;
  passes.erase(it);
  (void)write_plain(*s.passes_path, pass_map_json(passes));
}

}  // namespace pontra::host
