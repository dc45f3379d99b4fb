#include <algorithm>
#include <limits>
#include <utility>

#include "engine/host/handlers.hpp"
#include "engine/journal/writer.hpp"
#include "engine/log/log.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::host {
namespace {

constexpr std::size_t kNameChars = 64;
constexpr std::uint64_t kKeyChangeSecs = 604'800;
constexpr auto kHelloWait = std::chrono::seconds(30);
// Requests that may wait for their viewer's hello or for the consent at the computer at one time, and of those from
// one caller. Each holds a session task and may put a window on the screen; a caller who knows the ID, or a hostile
// server, could otherwise start any number.
constexpr std::size_t kWaitingMax = 4;
constexpr std::size_t kWaitingPerCaller = 1;

// The first `n` characters; each ill-formed byte run counts as one character and is kept as it came.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    std::size_t bad = 0;
    const std::size_t len = util::utf8_sequence_length(text.substr(pos), &bad);
    pos += len ? len : bad;
  }
  return std::string(text.substr(0, pos));
}

std::optional<std::string> clean_name(std::optional<std::string> v) {
  if (!v) return v;
  std::string cut = first_chars(*v, kNameChars);
  if (util::is_blank(cut)) return std::nullopt;
  return cut;
}

bool valid_country(std::string_view c) {
  return c.size() == 2 && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

bool valid_acct(std::string_view a) {
  if (a.empty() || a.size() > 64) return false;
  return std::all_of(a.begin(), a.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

struct OwnDevice {
  bool own = false;
  std::optional<std::string> code;
};

OwnDevice own_device_check(const HostState& s, const signal::signal_in::Incoming& m, const Now& now) {
  if (!m.same_account) return {};
  if (!m.owner_sig) {
    log::info(kLogTarget, "sesja {}: to samo konto bez podpisu serwera - jak polaczenie obce", m.session);
    return {};
  }
  const std::uint64_t t = unix_now(now);
  std::optional<std::string_view> viewer_pub;
  if (m.from_pub) viewer_pub = *m.from_pub;
  Result<std::optional<std::string>> token =
      s.deps.verifiers.owner_sig
          ? s.deps.verifiers.owner_sig(*m.owner_sig, m.session, s.device_id.value_or(""), m.from_id, viewer_pub, t)
          : Result<std::optional<std::string>>(fail("brak weryfikacji"));
  if (!token) {
    log::warn(kLogTarget, "sesja {}: poswiadczenie wlasciciela odrzucone ({}) - jak polaczenie obce", m.session,
              token.error().message);
    return {};
  }
  const bool server_match = host_attestation_valid(s, t) && *token && *token == s.account_hash;

  if (m.from_pub && s.account_pub && m.from_cert) {
    Result<void> cert = s.deps.verifiers.device_cert
                            ? s.deps.verifiers.device_cert(*m.from_cert, *s.account_pub, m.from_id, *m.from_pub)
                            : Result<void>(fail("brak weryfikacji"));
    if (!cert) {
      log::warn(kLogTarget, "sesja {}: certyfikat podgladu odrzucony ({}) - okno zgody", m.session,
                cert.error().message);
      return {false, "viewer_cert_invalid"};
    }
    return {true, std::nullopt};
  }
  if (server_match) return {true, std::nullopt};
  if (!s.account_hash && s.account_pub) {
    log::info(kLogTarget,
              "sesja {}: to samo konto bez certyfikatu podgladu, serwer nie poswiadczyl konta hosta - okno zgody",
              m.session);
    return {false, "viewer_no_cert"};
  }
  const std::string_view detail = s.logged_out     ? "wylogowany"
                                  : s.account_hash ? "inne konto"
                                                   : "brak poswiadczenia konta";
  log::info(kLogTarget,
            "sesja {}: to samo konto, ale ten komputer nie jest zalogowany na konto podgladu ({}) - okno zgody",
            m.session, detail);
  return {false, "host_no_account_key"};
}

// Narrows the request's invitation by the local invitation it names; a request naming an invitation this computer
// does not hold (or no longer holds) needs acceptance.
void check_invitation(const HostState& s, signal::Invite& inv, std::uint64_t t) {
  auto it = s.invites.find(inv.invite_id);
  const LocalInvite* local = it == s.invites.end() ? nullptr : &it->second;
  if (local && local->expires_at && *local->expires_at <= t) local = nullptr;
  if (!local) {
    if (!inv.require_accept) {
      log::warn(kLogTarget, "zaproszenie {} bez zgody, ale nie z tego hosta - pytam", inv.invite_id);
      inv.require_accept = true;
    }
    return;
  }
  inv.perm.input = inv.perm.input && local->perm.input;
  inv.perm.clipboard = inv.perm.clipboard && local->perm.clipboard;
  inv.perm.files = inv.perm.files && local->perm.files;
  inv.perm.audio = inv.perm.audio && local->perm.audio;
  if (local->require_accept) inv.require_accept = true;
  if (inv.session_limit_secs && local->session_limit_secs) {
    inv.session_limit_secs = std::min(*inv.session_limit_secs, *local->session_limit_secs);
  } else if (local->session_limit_secs) {
    inv.session_limit_secs = local->session_limit_secs;
  }
}

session::SessionArgs session_args(HostState& s, const signal::signal_in::Incoming& m,
                                  const std::shared_ptr<session::Activity>& activity,
                                  const std::optional<std::string>& own_code) {
  session::SessionArgs a;
  a.session = m.session;
  a.peer_id = m.from_id;
  a.peer_name = m.from_name;
  a.peer_pub = m.from_pub;
  {
    std::lock_guard lock(s.signal_config.name->mu);
    a.host_name = s.signal_config.name->value;
  }
  a.ice_servers = host_session_ice_servers(s);
  if (s.turn) {
    a.relay_urls.push_back(s.turn->urls);
    for (const auto& relay : s.turn->relays) a.relay_urls.push_back(relay.urls);
  }
  a.journal_dir = s.journal_dir;
  // A relay-only session never binds a port of its own, so it leaves the reserved one to the next session.
  if (!s.force_relay) a.port_lease = net_traversal::upnp_acquire(s.upnp);
  a.platform = s.deps.session_platform;
  a.host_state_slot = s.service_cell;
  a.registry = s.registry;
  a.signal_tx = s.signal_tx;
  a.host_tx = s.to_host_tx;
  a.identity = s.identity;
  a.console_allowed = s.cells.console_allowed;
  a.camera_available = s.cells.camera_available;
  a.last_remote_input = s.cells.last_remote_input;
  a.activity = activity;
  a.uipc = s.cells.ui_ask;
  a.force_relay = s.force_relay;
  a.invited = m.via_invite.has_value();
  a.help = m.via_invite && m.via_invite->help;
  a.own_device_code = own_code;
  return a;
}

bool waiting(const SessionEntry& e) {
  return std::holds_alternative<phase::AwaitHello>(e.state) || std::holds_alternative<phase::AwaitConsent>(e.state);
}

// Refuses the request "busy" when too many requests wait already, or one of the same caller does; true when it did.
bool refuse_busy(HostState& s, const signal::signal_in::Incoming& m) {
  std::size_t all = 0;
  std::size_t caller = 0;
  for (const auto& [id, e] : s.sessions) {
    if (!waiting(e)) continue;
    ++all;
    if (e.from_id == m.from_id) ++caller;
  }
  if (all < kWaitingMax && caller < kWaitingPerCaller) return false;
  if (caller >= kWaitingPerCaller) {
    log::warn(kLogTarget, "sesja {}: polaczenie od {} ({}) - zajete, poprzednia prosba tego urzadzenia czeka",
              m.session, m.from_id, m.from_name);
  } else {
    log::warn(kLogTarget, "sesja {}: polaczenie od {} ({}) - zajete, czeka {} prosb", m.session, m.from_id, m.from_name,
              all);
  }
  (void)s.signal_tx.send(signal::signal_out::Bye{m.session, "busy", std::nullopt, std::nullopt});
  return true;
}

}  // namespace

signal::TechInfo clean_tech_info(signal::TechInfo t) {
  t.name = clean_name(std::move(t.name));
  t.company = clean_name(std::move(t.company));
  if (t.country && !valid_country(*t.country)) t.country.reset();
  if (t.acct && !(t.account && valid_acct(*t.acct))) t.acct.reset();
  if (t.terms) {
    std::string terms = journal::journal_value_trim(*t.terms);
    if (terms.empty()) {
      t.terms.reset();
    } else {
      t.terms = std::move(terms);
    }
  }
  if (!t.terms) t.terms_v.reset();
  return t;
}

void host_refuse_blocked(HostState& s, std::string_view session_id, std::string_view from_id,
                         std::string_view from_name) {
  log::warn(kLogTarget, "sesja {}: polaczenie od zablokowanego {} ({}) - odmowa", session_id, from_id, from_name);
  (void)s.signal_tx.send(signal::signal_out::Bye{std::string(session_id), "rejected", std::nullopt, std::nullopt});
  host_emit_event(s, event::BlockedAttempt{std::string(from_id), first_chars(from_name, kNameChars)});
}

void on_signal_msg(HostState& s, signal::signal_in::Incoming&& m, const Now& now) {
  // The first request for a session wins.
  if (s.sessions.contains(m.session)) return;
  if (blocked::is_blocked(s.blocked, m.from_id)) {
    host_refuse_blocked(s, m.session, m.from_id, m.from_name);
    return;
  }
  // Before any signature is checked or task started: a flood costs no more than this count.
  if (refuse_busy(s, m)) return;
  log::info(kLogTarget, "sesja {}: polaczenie od {} ({})", m.session, m.from_id, m.from_name);

  const OwnDevice own = own_device_check(s, m, now);
  std::optional<signal::TechInfo> tech;
  if (m.tech) tech = clean_tech_info(std::move(*m.tech));

  bool unattended_invite = false;
  if (m.via_invite) {
    auto it = s.invites.find(m.via_invite->invite_id);
    unattended_invite = it != s.invites.end() && it->second.unattended;
  }
  if (tech && tech->acct && !own.own && !unattended_invite && !s.unattended.hash) {
    const std::string& acct = *tech->acct;
    const bool blocked_acct = std::any_of(s.blocked.devices.begin(), s.blocked.devices.end(),
                                          [&](const auto& d) { return d.second.acct && *d.second.acct == acct; });
    if (blocked_acct) {
      host_refuse_blocked(s, m.session, m.from_id, m.from_name);
      return;
    }
  }

  host_publish_relays(s);

  auto activity = std::make_shared<session::Activity>();
  activity->last_ms = now_unix_ms(now);
  activity->idle = false;
  rt::Sender<session::SessionCmd> cmd;
  if (s.deps.spawn_session) cmd = s.deps.spawn_session(session_args(s, m, activity, own.code));

  const std::uint64_t t = unix_now(now);
  const bool key_changed =
      m.from_pub_changed_at && (t > *m.from_pub_changed_at ? t - *m.from_pub_changed_at : 0) < kKeyChangeSecs;

  SessionEntry e;
  e.from_id = std::move(m.from_id);
  e.from_name = std::move(m.from_name);
  e.from_alias = std::move(m.from_alias);
  e.account = std::move(m.account);
  e.message = std::move(m.message);
  e.alias_prev_until = m.alias_prev_until;
  e.net = std::move(m.net);
  e.from_pub = m.from_pub;  // the key the hello must carry for an admission on identity
  e.unattended_allow = m.unattended_allow;
  e.tech = std::move(tech);
  e.own_device = own.own;
  e.own_device_code = own.code;
  e.identity_warning = m.alias_changed_recently || m.id_restored || key_changed;
  e.key_change_only = key_changed && !m.alias_changed_recently && !m.id_restored;
  e.state = phase::AwaitHello{};
  e.deadline = now.mono + kHelloWait;
  if (m.via_invite) {
    check_invitation(s, *m.via_invite, t);
    e.via_invite = std::move(m.via_invite);
  }
  e.cmd = std::move(cmd);
  e.activity = std::move(activity);
  s.sessions.emplace(std::move(m.session), std::move(e));
}

}  // namespace pontra::host
