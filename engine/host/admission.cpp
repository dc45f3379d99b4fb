#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"

namespace pontra::host {
namespace {

using namespace std::chrono_literals;
namespace d = decision;

constexpr std::uint64_t kUnpinnedSecs = 86'400;
constexpr auto kReconnectWindow = 120s;

session::Perm all_perm() { return session::Perm{true, true, true, true, true, true, true, true, true, true, true}; }

session::Perm invite_perm(const signal::Invite& inv) {
  session::Perm p;
  p.input = inv.perm.input;
  p.clipboard = inv.perm.clipboard;
  p.files = inv.perm.files;
  p.audio = inv.perm.audio;
  p.draw = inv.perm.input;
  return p;
}

session::Perm help_ticket_perm(const signal::Invite& inv) {
  session::Perm p;
  p.input = inv.perm.input;
  p.draw = inv.perm.input;
  return p;
}

session::Perm perm_and(const session::Perm& a, const session::Perm& b) {
  return session::Perm{a.input && b.input,
                       a.clipboard && b.clipboard,
                       a.files && b.files,
                       a.files_from_host && b.files_from_host,
                       a.audio && b.audio,
                       a.restart && b.restart,
                       a.diag && b.diag,
                       a.recording && b.recording,
                       a.modules && b.modules,
                       a.draw && b.draw,
                       a.files_browse && b.files_browse};
}

bool is_ask(const HelloDecision& dec) { return std::holds_alternative<d::AskUser>(dec); }

void set_basis(SessionEntry& e, std::string basis) {
  e.basis_not_unattended = basis != "unattended";
  e.consent_basis = std::move(basis);
}

void announce_resumed(HostState& s, const SessionEntry& e, std::string_view session_id, std::string kind) {
  host_send_session(e, session::session_cmd::Event{std::move(kind), json::Value::object()});
  host_emit_event(s, event::Resumed{std::string(session_id), e.from_id, e.from_name});
}

// The unattended invitation `local` for the session's hello: pin the guest's key on first use, then admit only that
// key. A key the connection did not prove never pins nor matches; such a guest is asked about at the computer.
HelloDecision unattended_invite(HostState& s, SessionEntry& e, std::string_view session_id, LocalInvite& local,
                                const signal::Invite& inv, std::uint64_t now) {
  const std::string pin_key = "invite:" + inv.invite_id;
  auto pinned_rec = s.trusted.entries.find(pin_key);
  std::optional<std::string> pinned;
  if (pinned_rec != s.trusted.entries.end() && pinned_rec->second.pub_key) {
    pinned = pinned_rec->second.pub_key;
  } else if (local.viewer_key) {
    pinned = local.viewer_key;
  }

  if (local.require_pin && !inv.pin_used) return d::Deny{"invite_pin"};
  if (!e.device_key) return d::Deny{"invite_device_key"};
  if (!pinned) {
    if (!local.require_pin && now >= saturating_add(local.created_at, kUnpinnedSecs)) {
      log::warn(kLogTarget, "sesja {} ({}): zaproszenie {} bez nadzoru nieuzyte ponad 24 h - odmowa", session_id,
                e.from_id, inv.invite_id);
      return d::Deny{"invite_expired"};
    }
  } else if (*e.device_key != *pinned) {
    log::warn(kLogTarget, "sesja {} ({}): zaproszenie {} bez nadzoru z innego urzadzenia - odmowa", session_id,
              e.from_id, inv.invite_id);
    return d::Deny{"invite_other_device"};
  }
  if (!host_key_verified(e)) return d::AskUser{};

  if (pinned_rec == s.trusted.entries.end()) {
    log::info(kLogTarget, "zaproszenie {}: klucz urzadzenia goscia przypiety", inv.invite_id);
    s.trusted.entries.emplace(pin_key, Trusted{e.from_id, e.from_name, e.from_alias, invite_perm(inv), now,
                                               e.device_key, inv.invite_id, local.expires_at, true});
    host_trusted_save(s);
    if (local.viewer_key) {
      local.viewer_key.reset();
      host_invites_save(s);
    }
  }
  e.unattended_invite = true;
  return d::Authorize{invite_perm(inv)};
}

void invitation_branch(HostState& s, SessionEntry& e, std::string_view session_id, const signal::Invite& inv,
                       HelloDecision& dec, const Now& now) {
  const std::uint64_t t = unix_now(now);
  const auto purged = std::erase_if(s.trusted.entries,
                                    [t](const auto& kv) { return kv.second.expires_at && *kv.second.expires_at <= t; });
  if (purged > 0) host_trusted_save(s);

  auto local = s.invites.find(inv.invite_id);
  const bool local_counts = local != s.invites.end() && local->second.unattended &&
                            (!local->second.expires_at || *local->second.expires_at > t);
  std::optional<std::uint64_t> ticket_expiry;
  if (inv.help && inv.request_id && !e.identity_warning && e.tech && e.tech->account) {
    if (auto tk = s.help_tickets.find(*inv.request_id); tk != s.help_tickets.end() && tk->second > t) {
      ticket_expiry = tk->second;
    }
  }

  if (std::holds_alternative<d::Deny>(dec)) {
    // A refusal of the pre-decision stands.
  } else if (local_counts) {
    dec = unattended_invite(s, e, session_id, local->second, inv, t);
  } else if (ticket_expiry) {
    log::info(kLogTarget, "sesja {} ({}): szybka pomoc, bilet zgloszenia {} - bez okna zgody", session_id, e.from_id,
              *inv.request_id);
    s.help_tickets.erase(*inv.request_id);
    set_basis(e, "help_ticket");
    e.help_ticket = HelpTicketUse{*inv.request_id, *ticket_expiry};
    dec = d::Authorize{help_ticket_perm(inv)};
  } else if (!inv.require_accept) {
    // An invitation admits without acceptance only while it exists here, and never without its PIN.
    if (local == s.invites.end()) {
      dec = d::AskUser{};
    } else if (local->second.require_pin && !inv.pin_used) {
      dec = d::Deny{"invite_pin"};
    } else {
      dec = d::Authorize{invite_perm(inv)};
    }
  } else {
    dec = d::AskUser{};
  }

  log::info(kLogTarget, "sesja {} ({}): z zaproszenia {} - {}", session_id, e.from_id, inv.invite_id,
            hello_decision_text(dec));
  if (auto* deny = std::get_if<d::Deny>(&dec); deny && deny->reason.starts_with("invite_")) {
    host_emit_event(s, event::InviteDenied{inv.invite_id, e.from_id, e.from_name, deny->reason});
  }
}

bool plain_branch(HostState& s, SessionEntry& e, std::string_view session_id, HelloDecision& dec, bool has_preset,
                  const Now& now) {
  bool remembered = false;
  const auto list = same_viewer_sessions(s, session_id, e.from_id, e.hello_name);
  const bool verified = host_key_verified(e);

  if (is_ask(dec) && verified && !e.identity_warning) {
    std::optional<std::pair<session::Perm, std::optional<std::string>>> found;
    if (auto w = s.reconnect_windows.find(e.from_id); w != s.reconnect_windows.end() &&
                                                      now.mono - w->second.since <= kReconnectWindow && w->second.key &&
                                                      *w->second.key == *e.device_key) {
      found.emplace(w->second.perm, w->second.owner_basis);
    }
    std::optional<session::Perm> live_perm;
    std::optional<std::string> live_basis;
    bool basis_agrees = true;
    for (const auto& other : list) {
      if (!other.device_key || *other.device_key != *e.device_key || !other.granted) continue;
      if (!live_perm) {
        live_perm = *other.granted;
        live_basis = other.owner_basis;
      } else {
        live_perm = perm_and(*live_perm, *other.granted);
        if (live_basis != other.owner_basis) basis_agrees = false;
      }
    }
    if (live_perm) found.emplace(*live_perm, basis_agrees ? live_basis : std::nullopt);
    if (found) {
      log::info(kLogTarget, "sesja {} ({}): ponowne polaczenie bez akceptacji", session_id, e.from_id);
      dec = d::Authorize{found->first};
      set_basis(e, reconnect_basis(s, session_id, found->second, "reconnect"));
      announce_resumed(s, e, session_id, "reconnect");
    }
  }

  const bool alias_or_id_changed = e.identity_warning && !e.key_change_only;
  if (is_ask(dec) && e.device_key && verified && !alias_or_id_changed && s.passes_path) {
    const PassMap passes = read_pass_map(*s.passes_path).value_or(PassMap{});
    const std::uint64_t t = unix_now(now);
    if (auto p = passes.find(e.from_id); p != passes.end() && p->second.key == *e.device_key && p->second.last <= t &&
                                         t <= saturating_add(p->second.last, kPassSecs)) {
      log::info(kLogTarget, "sesja {} ({}): wznowienie z przepustki sesji", session_id, e.from_id);
      dec = d::Authorize{session::to_perm(p->second.perm)};
      set_basis(e, reconnect_basis(s, session_id, owner_basis_if_unchanged(p->second.owner_basis, e), "resumed"));
      announce_resumed(s, e, session_id, "resumed");
    }
  }

  if (is_ask(dec)) {
    if (auto t = s.trusted.entries.find(e.from_id); t != s.trusted.entries.end()) {
      if (e.identity_warning) {
        log::warn(kLogTarget, "sesja {} ({}): zapamietany, ale alias/ID zmienione - pytam", session_id, e.from_id);
      } else if (!t->second.pub_key || !e.device_key || *t->second.pub_key != *e.device_key || !verified) {
        log::warn(kLogTarget, "sesja {} ({}): zapamietany, ale klucz urzadzenia inny albo nieznany - pytam", session_id,
                  e.from_id);
        e.identity_warning = true;
      } else {
        log::info(kLogTarget, "sesja {} ({}): zapamietany komputer - zgoda automatyczna", session_id, e.from_id);
        dec = d::Authorize{t->second.perm};
        remembered = true;
      }
    }
  }

  log::info(kLogTarget, "sesja {} ({}): hello - {}", session_id, e.from_id, hello_decision_text(dec));
  if (std::holds_alternative<d::Authorize>(dec) || has_preset) {
    for (const auto& other : list) {
      if (other.same_name) host_end_session(s, other.session, "closed", "replaced", now);
    }
  }
  return remembered;
}

}  // namespace

std::string hello_decision_text(const HelloDecision& dec) {
  if (const auto* a = std::get_if<d::Authorize>(&dec)) {
    const auto& p = a->perm;
    auto b = [](bool v) { return v ? "true" : "false"; };
    return fmt::format(
        "Authorize(Perm {{ input: {}, clipboard: {}, files: {}, files_from_host: {}, audio: {}, restart: {}, diag: {}, "
        "recording: {}, modules: {}, draw: {}, files_browse: {} }})",
        b(p.input), b(p.clipboard), b(p.files), b(p.files_from_host), b(p.audio), b(p.restart), b(p.diag),
        b(p.recording), b(p.modules), b(p.draw), b(p.files_browse));
  }
  if (const auto* deny = std::get_if<d::Deny>(&dec)) return fmt::format("Deny(\"{}\")", deny->reason);
  return "AskUser";
}

bool host_key_verified(const SessionEntry& e) { return e.device_key && e.from_pub && *e.device_key == *e.from_pub; }

std::vector<SameViewer> same_viewer_sessions(const HostState& s, std::string_view session_id, std::string_view from_id,
                                             std::string_view hello_name) {
  std::vector<SameViewer> out;
  for (const auto& [id, e] : s.sessions) {
    if (id == session_id || e.from_id != from_id || !e.active()) continue;
    out.push_back(SameViewer{id, e.device_key, e.owner_basis, e.granted, e.hello_name == hello_name});
  }
  return out;
}

std::optional<std::string> owner_basis_if_unchanged(const std::optional<std::string>& owner_basis,
                                                    const SessionEntry& e) {
  if (e.identity_warning) return std::nullopt;
  return owner_basis;
}

bool allow_list_admits(const HostState& s, std::string_view session_id) {
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end()) return false;
  const SessionEntry& e = it->second;
  const auto& cell = *s.signal_config.unattended_allow;
  std::lock_guard lock(cell.mu);
  const auto& list = cell.value.list;
  if (list.empty()) return true;
  if (e.unattended_allow == false) return false;
  for (const auto& entry : list) {
    if (entry == e.from_id) return true;
  }
  const bool has_account =
      std::any_of(list.begin(), list.end(), [](const std::string& x) { return x.find('@') != std::string::npos; });
  return e.unattended_allow == true && has_account;
}

std::string reconnect_basis(const HostState& s, std::string_view session_id,
                            const std::optional<std::string>& owner_basis, std::string_view proposed) {
  if (owner_basis && owner_basis == identity::password_hash_id(s.unattended) && allow_list_admits(s, session_id)) {
    return "unattended";
  }
  return std::string(proposed);
}

void host_on_hello(HostState& s, session::to_host::Hello&& h, const Now& now) {
  auto it = s.sessions.find(h.session);
  if (it == s.sessions.end()) return;
  SessionEntry& e = it->second;

  if (e.key_change_only && h.device_key && pake_key_known(s, e.from_id, *h.device_key)) {
    log::info(kLogTarget, "sesja {} ({}): nowy klucz urzadzenia potwierdzony wczesniej haslem - bez blokady", h.session,
              e.from_id);
    e.identity_warning = false;
    e.key_change_only = false;
  }
  e.device_key = h.device_key;
  e.hello_name = h.name;
  if (!std::holds_alternative<phase::AwaitHello>(e.state)) return;

  if (e.own_device && (!s.own_devices_no_password || e.identity_warning)) {
    log::info(kLogTarget, "sesja {} ({}): to samo konto, ale dostep bez hasla wylaczony albo alias/ID zmienione",
              h.session, e.from_id);
  }
  HelloDecision dec = d::AskUser{};
  if (e.via_invite) {
    dec = d::AskUser{};
  } else if (e.own_device && s.own_devices_no_password && !e.identity_warning && host_key_verified(e)) {
    log::info(kLogTarget, "sesja {} ({}): urzadzenie z mojego konta - zgoda automatyczna", h.session, e.from_id);
    dec = d::Authorize{all_perm()};
  } else if (!h.pake) {
    dec = d::AskUser{};
  } else if (!allow_list_admits(s, h.session)) {
    log::warn(kLogTarget, "sesja {} ({}): haslo nienadzorowane spoza listy dozwolonych - odmowa", h.session, e.from_id);
    dec = d::Deny{"not_allowed"};
  } else {
    const auto lock = identity::check_unattended_lock(s.unattended, e.from_id, now.mono);
    if (lock.answer == identity::LockCheck::Answer::Locked) {
      dec = d::Deny{std::string(identity::kLocked)};
    } else if (lock.answer == identity::LockCheck::Answer::GoAhead && host_pake_start(s, h, now)) {
      return;  // the viewer's answer to the exchange decides
    }
  }
  host_hello_decide(s, std::move(h.session), std::move(dec), now);
}

void host_hello_decide(HostState& s, std::string session_id, HelloDecision dec, const Now& now) {
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end()) return;
  SessionEntry& e = it->second;
  const auto* waiting = std::get_if<phase::AwaitHello>(&e.state);
  if (!waiting) return;
  const std::string from_id = e.from_id;
  const std::string from_name = e.from_name;
  const std::optional<session::Perm> preset = waiting->preset;
  const std::optional<signal::Invite> inv = e.via_invite;

  bool remembered = false;
  if (inv) {
    invitation_branch(s, e, session_id, *inv, dec, now);
  } else {
    remembered = plain_branch(s, e, session_id, dec, preset.has_value(), now);
  }
  host_trust_gate(s, session_id, from_id, from_name, std::move(dec), preset, remembered, now);
}

}  // namespace pontra::host
