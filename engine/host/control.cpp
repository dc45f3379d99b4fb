#include <string>
#include <utility>
#include <vector>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"

namespace pontra::host {

namespace {

namespace sc = session::session_cmd;

// Sends `c` to the session when it is in the map, whatever its state.
void send_to(HostState& s, std::string_view id, session::SessionCmd c) {
  if (const auto* e = find_session(s, id)) host_send_session(*e, std::move(c));
}

}  // namespace

void forget_reconnect(HostState& s, std::string_view session_id) {
  auto* e = find_session(s, session_id);
  if (!e) return;
  s.reconnect_windows.erase(e->from_id);
  e->granted.reset();
}

void cancel_lock_after(HostState& s, std::string_view session_id) {
  if (!s.lock_after_sessions.contains(session_id)) return;
  send_to(s, session_id, sc::LockAfterOff{});
}

void on_cmd(HostState& s, cmd::Accept&& c, const Now& now) {
  auto* e = find_session(s, c.session);
  if (!e) return;
  e->accepted_at_computer = true;
  if (std::holds_alternative<phase::AwaitConsent>(e->state)) {
    host_admit(s, c.session, c.perm, false, now);
  } else if (auto* hello = std::get_if<phase::AwaitHello>(&e->state)) {
    hello->preset = c.perm;
  }
}

void on_cmd(HostState& s, cmd::Reject&& c, const Now& now) {
  host_grace_cancel(s, c.session);
  forget_reconnect(s, c.session);
  const auto* e = find_session(s, c.session);
  if (e && !e->active()) {
    host_reject(s, c.session, "rejected", "rejected");
  } else {
    host_end_session(s, c.session, "rejected", "rejected", now);
  }
}

void on_cmd(HostState& s, cmd::End&& c, const Now& now) {
  if (const auto* e = find_session(s, c.session)) pass_delete(s, std::string(e->from_id));
  host_end_by_user(s, c.session, now);
}

void on_cmd(HostState& s, cmd::EndAndRevoke&& c, const Now& now) {
  if (const auto* e = find_session(s, c.session)) {
    log::info(kLogTarget, "sesja {} ({}): zakonczona, przepustka cofnieta", c.session, e->from_id);
    pass_delete(s, std::string(e->from_id));
  }
  host_end_by_user(s, c.session, now);
}

void on_cmd(HostState& s, cmd::SetPermission&& c, const Now& now) {
  auto* e = find_session(s, c.session);
  if (!e) return;
  const session::Perm effective = invite_narrowed(c.perm, e->via_invite);
  const bool authorised = e->granted.has_value();
  if (authorised) e->granted = effective;
  host_send_session(*e, sc::SetPerm{effective});
  if (!authorised) return;
  if (!effective.input) cancel_lock_after(s, c.session);
  e = find_session(s, c.session);
  if (e && !e->via_invite && e->device_key) {
    std::optional<std::string_view> basis;
    if (e->owner_basis) basis = *e->owner_basis;
    pass_issue(s, e->from_id, *e->device_key, effective, basis, now);
  }
  host_emit_event(s, event::PermChanged{std::move(c.session), effective});
}

void on_cmd(HostState& s, cmd::SendChat&& c, const Now&) {
  const auto* e = find_session(s, c.session);
  if (e && e->active()) host_send_session(*e, sc::Chat{std::move(c.text)});
}

void on_cmd(HostState& s, cmd::AcceptAndRemember&& c, const Now& now) {
  if (const auto* e = find_session(s, c.session); e && !e->via_invite && e->device_key) {
    Trusted t;
    t.from_id = e->from_id;
    t.name = e->from_name;
    t.alias = e->from_alias;
    t.perm = c.perm;
    t.since = unix_now(now);
    t.pub_key = e->device_key;
    log::info(kLogTarget, "zapamietany komputer {} ({})", t.from_id, t.name);
    std::string key = t.from_id;
    s.trusted.entries.insert_or_assign(std::move(key), std::move(t));
    host_trusted_save(s);
  }
  host_handle_cmd(s, cmd::Accept{std::move(c.session), c.perm}, now);
}

void on_cmd(HostState& s, cmd::CancelTransfer&& c, const Now&) { send_to(s, c.session, sc::TransferCancel{c.id}); }

void on_cmd(HostState& s, cmd::AnswerFileRequest&& c, const Now&) {
  send_to(s, c.session, sc::FileRequestAnswer{c.id, c.allow});
}

void on_cmd(HostState& s, cmd::DisableInputGuard&& c, const Now&) { send_to(s, c.session, sc::WindowGuardOff{}); }

void on_cmd(HostState& s, cmd::RevokePass&& c, const Now&) {
  log::info(kLogTarget, "przepustka sesji {}: cofnieta przez uzytkownika hosta", c.from_id);
  pass_delete(s, c.from_id);
  s.reconnect_windows.erase(c.from_id);
}

void on_cmd(HostState& s, cmd::HostRecord&& c, const Now&) {
  send_to(s, c.session, sc::HostRecording{std::move(c.recording)});
}

void on_cmd(HostState& s, cmd::CameraFrame&& c, const Now&) {
  const auto* e = find_session(s, c.session);
  if (e && e->active()) host_send_session(*e, sc::CameraFrame{std::move(c.jpeg)});
}

void on_cmd(HostState& s, cmd::CameraStop&& c, const Now&) {
  send_to(s, c.session, sc::CameraStop{c.reason == "no_device" ? "no_device" : "host_stopped"});
}

void on_cmd(HostState& s, cmd::CameraAvailable&& c, const Now&) {
  s.cells.camera_available->store(c.on);
  if (c.on) return;
  for (const auto& [id, e] : s.sessions) host_send_session(e, sc::CameraStop{"no_device"});
}

void on_cmd(HostState& s, cmd::AnswerModuleRequest&& c, const Now&) {
  send_to(s, c.session, sc::Answer{c.id, c.allow});
}

void on_cmd(HostState& s, cmd::SetVoiceVolume&& c, const Now&) { send_to(s, c.session, sc::VoiceVolume{c.volume}); }

void on_cmd(HostState& s, cmd::VoiceMicOff&& c, const Now&) { send_to(s, c.session, sc::VoiceMicOff{}); }

void on_cmd(HostState& s, cmd::AnswerRequest&& c, const Now&) {
  if (c.answer == "hidden") {
    // The approval window could not be shown: the waiting request task is woken whether or not the session is
    // still known here.
    if (s.deps.notify_session_waiters) s.deps.notify_session_waiters(c.session, c.id);
    return;
  }
  send_to(s, c.session, sc::RequestText{c.id, std::move(c.answer)});
}

void on_cmd(HostState& s, cmd::CloseConsole&& c, const Now&) {
  send_to(s, c.session, sc::ConsoleClose{std::nullopt, "host"});
}

void on_cmd(HostState& s, cmd::StayConnected&& c, const Now& now) {
  if (auto* e = find_session(s, c.session)) e->activity->last_ms.store(now_unix_ms(now));
}

void on_cmd(HostState& s, cmd::CancelLockAfter&& c, const Now&) { cancel_lock_after(s, c.session); }

}  // namespace pontra::host
