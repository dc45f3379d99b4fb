#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"

namespace pontra::host {

namespace {

namespace th = session::to_host;
namespace sc = session::session_cmd;

SessionEntry* find_active(HostState& s, std::string_view id) {
  auto* e = find_session(s, id);
  return e && e->active() ? e : nullptr;
}

void touch_activity(HostState& s, std::string_view id, const Now& now) {
  if (auto* e = find_session(s, id)) e->activity->last_ms.store(now_unix_ms(now));
}

void on_msg(HostState& s, th::HostSettings&& m, const Now& now) { host_viewer_settings(s, std::move(m), now); }

void on_msg(HostState& s, th::PakeReply&& m, const Now& now) { host_on_pake_reply(s, std::move(m), now); }
void on_msg(HostState& s, th::RestartGrace&& m, const Now& now) { host_grace_save_restart(s, m.session, now); }

void on_msg(HostState& s, th::Hello&& m, const Now& now) { host_on_hello(s, std::move(m), now); }

// Passed on to the shell as they are.
void on_msg(HostState& s, th::Recording&& m, const Now&) {
  host_emit_event(s, event::Recording{std::move(m.session), std::move(m.from_id), m.on});
}
void on_msg(HostState& s, th::Voice&& m, const Now&) {
  host_emit_event(s, event::Voice{std::move(m.session), m.speaker, m.mic});
}
void on_msg(HostState& s, th::BitlockerRequest&& m, const Now&) {
  host_emit_event(s, event::BitlockerKeyRequest{std::move(m.session), m.id, std::move(m.drive)});
}
void on_msg(HostState& s, th::BitlockerShow&& m, const Now&) {
  host_emit_event(
      s, event::BitlockerKeyShow{std::move(m.session), m.id, std::move(m.drive), m.can_send, std::move(m.value)});
}
void on_msg(HostState& s, th::BitlockerState&& m, const Now&) {
  host_emit_event(s, event::BitlockerKeyState{std::move(m.session), m.id, std::move(m.state)});
}
void on_msg(HostState& s, th::Wallpaper&& m, const Now&) {
  host_emit_event(s, event::Wallpaper{std::move(m.session), m.hidden});
}
void on_msg(HostState& s, th::Summary&& m, const Now&) {
  host_emit_event(s, event::SessionSummary{std::move(m.session), std::move(m.summary)});
}
void on_msg(HostState& s, th::InputGuard&& m, const Now&) {
  host_emit_event(s, event::InputGuardSuspicious{std::move(m.session)});
}
void on_msg(HostState& s, th::PrivacyAlert&& m, const Now&) {
  host_emit_event(s, event::PrivacyAlert{std::move(m.session), std::move(m.app), m.remote});
}
void on_msg(HostState& s, th::PrivacyAlertEnded&& m, const Now&) {
  host_emit_event(s, event::PrivacyAlertEnded{std::move(m.session), std::move(m.app)});
}
void on_msg(HostState& s, th::FinanceAlert&& m, const Now&) {
  host_emit_event(s, event::FinanceAlert{std::move(m.session), std::move(m.site)});
}
void on_msg(HostState& s, th::FinanceAlertEnded&& m, const Now&) {
  host_emit_event(s, event::FinanceAlertEnded{std::move(m.session), std::move(m.site)});
}

void on_msg(HostState& s, th::Transfer&& m, const Now& now) {
  touch_activity(s, m.session, now);
  if (m.state != "progress") {
    log::info(kLogTarget, "sesja {}: transfer {} {} {}: {} ({}/{} B)", m.session, m.id, m.direction, m.kind, m.state,
              m.done, m.total);
  }
  host_emit_event(s, event::Transfer{std::move(m.session), m.id, std::move(m.direction), std::move(m.kind),
                                     std::move(m.files), m.done, m.total, std::move(m.state)});
}

void on_msg(HostState& s, th::RequestState&& m, const Now& now) {
  touch_activity(s, m.session, now);
  host_emit_event(s, event::ModuleState{std::move(m.session), m.id, std::move(m.module), std::move(m.state),
                                        std::move(m.detail), std::move(m.result)});
}

void on_msg(HostState& s, th::Chat&& m, const Now&) {
  if (!find_active(s, m.session)) return;
  host_emit_event(s, event::Chat{std::move(m.session), std::move(m.text)});
}

void on_msg(HostState& s, th::Draw&& m, const Now&) {
  const auto* e = find_active(s, m.session);
  if (!e) return;
  event::Draw d;
  d.from_name = e->from_name;
  if (m.display != session::kAllDisplays) {
    d.screen = m.display;
    if (s.deps.platform.monitor_rect) d.rect = s.deps.platform.monitor_rect(m.display);
  }
  d.session = std::move(m.session);
  d.id = m.id;
  d.pts = std::move(m.pts);
  d.end = m.end;
  host_emit_event(s, std::move(d));
}

void on_msg(HostState& s, th::Camera&& m, const Now&) {
  const auto* e = find_session(s, m.session);
  std::string name = e ? e->from_name : std::string();
  host_emit_event(s, event::Camera{std::move(m.session), m.on, std::move(name)});
}

void on_msg(HostState& s, th::Approval&& m, const Now&) {
  const auto* e = find_session(s, m.session);
  if (e && e->via_invite && e->via_invite->help) {
    // A help session runs without anybody asked at the computer, so nothing may be approved in it.
    log::info(kLogTarget, "sesja {}: {} - odmowa (sesja z pomocy)", m.session, m.module);
    host_send_session(*e, sc::Answer{m.id, false});
    return;
  }
  host_emit_event(s, event::ModuleRequest{std::move(m.session), m.id, std::move(m.module), std::move(m.args)});
}

// The permissions an invitation leaves of `p` once browsing is asked for.
session::Perm browse_set(const session::Perm& p, const signal::Invite& inv) {
  session::Perm r;
  r.input = p.input && inv.perm.input;
  r.draw = p.draw && inv.perm.input;
  r.clipboard = p.clipboard && inv.perm.clipboard;
  r.files = p.files && inv.perm.files;
  r.audio = p.audio && inv.perm.audio;
  r.recording = p.recording;
  r.files_browse = true;
  return r;
}

void on_msg(HostState& s, th::BrowseRequest&& m, const Now& now) {
  const auto* e = find_session(s, m.session);
  if (!e || !e->granted) {
    m.reply.send(false);
    return;
  }
  if (e->via_invite && !e->via_invite->perm.files) {
    m.reply.send(false);
    return;
  }
  session::Perm wanted = *e->granted;
  wanted.files_browse = true;
  const session::Perm compared = e->via_invite ? browse_set(*e->granted, *e->via_invite) : wanted;
  if (compared != *e->granted) on_cmd(s, cmd::SetPermission{m.session, wanted}, now);
  m.reply.send(true);
}

// The first reason to refuse permanent access, or none.
std::optional<std::string_view> trust_refusal(const HostState& s, const SessionEntry& e) {
  if (e.via_invite && e.via_invite->help) return "help_session";
  if (!e.active() || !e.accepted_at_computer) return "not_attended";
  if (e.owner_session || e.own_device) return "not_needed";
  if (!e.device_key || e.identity_warning) return "no_key";
  if (e.trust_asked) return "already_asked";
  if (!s.trusted.path) return "unsupported";
  return std::nullopt;
}

void on_msg(HostState& s, th::TrustRequest&& m, const Now&) {
  auto* e = find_session(s, m.session);
  if (!e) return;
  if (const auto reason = trust_refusal(s, *e)) {
    log::info(kLogTarget, "sesja {} ({}): prosba o staly dostep - odmowa ({})", m.session, e->from_id, *reason);
    json::Value answer = json::Value::object();
    answer.add("t", "trust_result");
    answer.add("ok", false);
    answer.add("reason", *reason);
    host_send_session(*e, sc::SendJson{std::move(answer)});
    return;
  }
  e->trust_asked = true;
  log::info(kLogTarget, "sesja {} ({}): prosba o staly dostep - pytam uzytkownika", m.session, e->from_id);
  host_emit_event(s, event::TrustRequest{std::move(m.session), e->from_id, e->from_name});
}

void on_msg(HostState& s, th::WeakSession&& m, const Now&) {
  auto* e = find_active(s, m.session);
  if (!e || e->weak_reported) return;
  e->weak_reported = true;
  log::info(kLogTarget, "sesja {} ({}): slaba sesja - dzienniki do panelu admina ({})", m.session, e->from_id,
            m.reason);
  host_emit_event(s, event::DiagUpload{std::move(m.session), std::move(m.reason)});
}

void on_msg(HostState& s, th::LockAfter&& m, const Now&) {
  log::info(kLogTarget, "sesja {}: blokada komputera po rozlaczeniu {}", m.session,
            m.on ? "wlaczona przez laczacego sie" : "cofnieta");
  if (m.on) {
    s.lock_after_sessions.insert(m.session);
  } else {
    s.lock_after_sessions.erase(m.session);
  }
  host_emit_event(s, event::LockAfter{std::move(m.session), m.on});
}

void on_msg(HostState& s, th::HostRecording&& m, const Now&) {
  if (m.gaps.empty()) {
    log::info(kLogTarget, "sesja {}: nagrywanie przez hosta {}", m.session, m.on ? "wlaczone" : "zakonczone");
  } else if (const auto* e = find_session(s, m.session)) {
    // The session's journal notes where the recording lost time and where it went on again.
    json::Value data = json::Value::object();
    data.add("reason", m.gaps);
    data.add("state", m.gaps == "resumed" ? "ended" : "started");
    host_send_session(*e, sc::Event{"recording_gap", std::move(data)});
  }
  host_emit_event(s, event::LocalRecording{std::move(m.session), m.on, std::move(m.files), std::move(m.gaps)});
}

void on_msg(HostState& s, th::Ended&& m, const Now& now) {
  host_end_session(s, m.session, m.reason == "failed" ? "failed" : "closed", m.reason, now);
}

void on_msg(HostState& s, th::Capture&& m, const Now&) {
  // The person at the computer reads it in the session's window; an empty state says the capture runs again.
  if (!m.state.empty()) log::warn(kLogTarget, "sesja {}: przechwytywanie: {}", m.session, m.state);
  host_emit_event(s, event::CaptureState{m.session, m.state});
  if (m.state.empty()) return;
  if (!s.deps.platform.missing_permissions) return;
  const auto missing = s.deps.platform.missing_permissions();
  if (std::find(missing.begin(), missing.end(), "screen_recording") != missing.end()) {
    host_emit_event(s, event::PermissionMissing{"screen_recording"});
  }
}

// The account confirmation of the pinning side tasks: success, or the error code for the reply.
Result<void> account_confirm(HostState& s, th::AccountConfirm& m, const Now& now) {
  const bool running =
      std::any_of(s.sessions.begin(), s.sessions.end(), [](const auto& kv) { return kv.second.active(); });
  if (running) {
    log::warn(kLogTarget, "konto od serwera pominiete - trwa polaczenie z tym komputerem");
    return fail("session_active");
  }
  auto apply = [&]() -> Result<void> {
    if (!m.attestation) {
      s.logged_out = false;
      host_save_account(s);
      return {};
    }
    if (host_account_attest(s, *m.attestation, true, now)) return {};
    return fail("bad_cert");
  };
  if (!m.needs_pin) return apply();

  const bool pinned = s.account_pub.has_value();
  std::optional<std::string> token_account;
  bool verified = false;
  if (m.attestation && s.deps.verifiers.host_account) {
    std::optional<std::uint64_t> unix;
    if (now.wall.time_since_epoch().count() >= 0) unix = unix_now(now);
    auto facts =
        s.deps.verifiers.host_account(*m.attestation, s.device_id.value_or(std::string()), s.identity_pub, unix);
    if (facts) {
      verified = true;
      token_account = facts->account_hash;
    }
  }
  if (verified) {
    const bool refused = (!pinned && s.logged_out) || (pinned && (token_account != s.account_hash || s.logged_out));
    if (!refused) return apply();
  } else if (!pinned && !s.logged_out) {
    if (!m.attestation) return fail("not_assigned");
    return apply();
  }
  log::warn(kLogTarget, "potwierdzenie konta bez uprawnien: {} - pomijam (potrzebne przypiecie)",
            s.logged_out ? "wylogowany tutaj" : "inne konto niz przypiete");
  return fail("not_confirmed");
}

void on_msg(HostState& s, th::AccountConfirm&& m, const Now& now) {
  auto outcome = account_confirm(s, m, now);
  if (m.reply) m.reply->send(std::move(outcome));
}

}  // namespace

void host_on_session_msg(HostState& s, session::SessionToHost&& m, const Now& now) {
  std::visit([&](auto&& k) { on_msg(s, std::move(k), now); }, m);
}

}  // namespace pontra::host
