#include <chrono>
#include <string>
#include <utility>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/util/clock.hpp"

namespace pontra::host {
namespace {

using namespace std::chrono_literals;

json::Value consent_record(const SessionEntry& e, std::string_view access, const session::Perm& perm) {
  json::Value v = json::Value::object();
  v.add("decision", "granted");
  v.add("access", access);
  v.add("perm", session::perm_value(perm));
  v.add("alias", e.from_alias ? json::Value(*e.from_alias) : json::Value());
  if (e.accepted_at_computer && e.tech && e.tech->terms) {
    json::Value terms = json::Value::object();
    terms.add("text", *e.tech->terms);
    terms.add("v", e.tech->terms_v ? json::Value(*e.tech->terms_v) : json::Value());
    v.add("terms", std::move(terms));
  }
  return v;
}

}  // namespace

session::Perm invite_narrowed(const session::Perm& p, const std::optional<signal::Invite>& invite) {
  if (!invite) return p;
  const auto& allow = invite->perm;
  session::Perm r;
  r.input = p.input && allow.input;
  r.clipboard = p.clipboard && allow.clipboard;
  r.files = p.files && allow.files;
  r.audio = p.audio && allow.audio;
  r.draw = p.draw && allow.input && !invite->help;
  r.files_browse = p.files_browse && allow.files;
  r.recording = p.recording && !invite->help;
  return r;
}

std::uint64_t unix_now(const Now& now) {
  const long long secs = util::unix_seconds(now.wall);
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

bool pass_issue(HostState& s, std::string_view from_id, std::string_view device_key, session::Perm perm,
                std::optional<std::string_view> owner_basis, const Now& now) {
  if (!s.passes_path) return false;
  const std::uint64_t t = unix_now(now);
  PassMap passes = read_pass_map(*s.passes_path).value_or(PassMap{});
  std::erase_if(passes, [t](const auto& kv) { return kv.second.last > t || t - kv.second.last > kPassSecs; });
  std::optional<std::string> basis;
  if (owner_basis) basis.emplace(*owner_basis);
  passes.insert_or_assign(std::string(from_id),
                          Pass{std::string(device_key), session::to_permissions(perm), t, std::move(basis)});
  return write_plain(*s.passes_path, pass_map_json(passes)).has_value();
}

void host_authorize(HostState& s, std::string_view session_id, session::Perm perm, bool remembered, const Now& now) {
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end()) {
    host_full_control_state(s);
    return;
  }
  const std::string id = it->first;
  SessionEntry& e = it->second;
  namespace sc = session::session_cmd;

  e.activity->last_ms.store(now_unix_ms(now));
  session::Perm eff = invite_narrowed(perm, e.via_invite);
  if (e.via_invite && e.via_invite->session_limit_secs.value_or(0) > 0) {
    e.limit_deadline = util::saturating_after(now.mono, *e.via_invite->session_limit_secs);
    e.limit_warned = false;
  }

  // An own device counts as one only with a key the connection proved, not on the server's word alone.
  const bool own_identity = !e.via_invite && e.own_device && !e.identity_warning && host_key_verified(e);
  const bool od = own_identity && s.own_devices_no_password;
  if (od) {
    eff.files_from_host = s.own_device_files;
    eff.files_browse = s.own_device_files;
  } else if (remembered) {
    eff.files_from_host = false;
    eff.files_browse = false;
  }
  const std::optional<std::string> account = od ? e.account : std::nullopt;
  const bool unattended = !e.via_invite && e.consent_basis == "unattended";
  const bool by_password = unattended && !remembered;

  e.guest = !own_identity && !by_password;
  e.owner_session = od || e.unattended_invite || by_password;
  e.owner_basis = by_password ? identity::password_hash_id(s.unattended) : std::nullopt;

  host_full_control_state(s);

  host_send_session(e, sc::OwnDevice{od});
  host_send_session(
      e, sc::OwnDeviceFiles{(od && s.own_device_files) || e.unattended_invite || (by_password && eff.files_from_host)});
  host_send_session(e, sc::FmWithoutConsent{by_password || (od && s.own_device_files)});
  host_send_session(e, sc::HostAudio{s.host_audio});
  const bool someone_there = e.accepted_at_computer || e.basis_not_unattended || e.help_ticket.has_value();
  host_send_session(e, sc::CameraUnattended{someone_there ? false : s.camera_unattended});
  host_send_session(e, sc::ClipPolicy{s.clip_send, s.clip_receive});

  e.state = phase::Active{};
  e.deadline.reset();
  e.granted = eff;

  std::string label;
  if (e.unattended_invite) {
    label = "invite_unattended";
  } else if (e.via_invite) {
    label = e.consent_basis == "help_ticket" ? "help_ticket" : "invite";
  } else if (od || remembered) {
    label = od ? "own_device" : "trusted";
  } else if (e.consent_basis) {
    label = *e.consent_basis;
  } else {
    label = "attended";
  }
  log::info(kLogTarget, "sesja {} ({}): autoryzowana ({})", id, e.from_id, label);

  // The viewer is offered a resume only when its pass is really on disk.
  std::optional<std::uint64_t> resume;
  if (!e.via_invite && e.device_key && s.passes_path) {
    std::optional<std::string_view> basis;
    if (e.owner_basis) basis = *e.owner_basis;
    if (pass_issue(s, e.from_id, *e.device_key, eff, basis, now)) resume = kPassSecs;
  }

  const bool banking = s.finance_on && (e.guest || s.finance_own);
  e.finance_applied = banking;
  host_send_session(e, sc::FinanceGuard{banking});
  if (banking) {
    for (const auto& site : s.revealed_sites) host_send_session(e, sc::FinanceShown{site});
  }

  host_send_session(e, sc::Event{"consent", consent_record(e, label, eff)});
  host_send_session(e, sc::Authorize{eff, resume});
  const bool partial = s.deps.platform.masking_partial && s.deps.platform.masking_partial();
  if (partial) {
    log::warn(kLogTarget, "sesja {}: pulpit Wayland - okna hasel programow Wayland nie beda zaslaniane w obrazie", id);
  }
  host_emit_event(s, event::SessionStarted{id, e.from_name, remembered, eff, label, account, partial});
}

}  // namespace pontra::host
