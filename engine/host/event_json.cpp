#include <array>

#include "engine/host/event.hpp"

namespace pontra::host {

namespace {

constexpr std::array<std::string_view, 45> kTypes = {
    "registered",
    "signal_disconnected",
    "signal_error",
    "incoming_request",
    "session_started",
    "perm_changed",
    "session_ended",
    "chat",
    "draw",
    "permission_missing",
    "transfer",
    "recording",
    "camera",
    "resumed",
    "local_recording",
    "network",
    "relays",
    "wallpaper",
    "session_limit",
    "session_summary",
    "input_guard_suspicious",
    "privacy_alert",
    "module_request",
    "trust_request",
    "diag_upload",
    "invite_denied",
    "module_state",
    "voice",
    "bitlocker_key_request",
    "bitlocker_key_show",
    "bitlocker_key_state",
    "host_settings_changed",
    "privacy_alert_ended",
    "finance_alert",
    "finance_alert_ended",
    "update_available",
    "help_request",
    "support_request",
    "idle_warning",
    "lock_after",
    "console_allowed",
    "scam_reported",
    "blocked_attempt",
    "list_unreadable",
    "capture_state",
};

// Every flag, always: the pages read the eleven of them.
void perm(json::Writer& w, std::string_view key, const session::Perm& p) {
  w.key(key);
  session::write_permissions(w, session::to_permissions(p));
}

}  // namespace

void write_via_invite(json::Writer& w, const std::optional<signal::Invite>& v) {
  w.key("via_invite");
  if (!v) {
    w.null();
    return;
  }
  w.begin_object()
      .member("invite_id", v->invite_id)
      .member("created_at", v->created_at)
      .member("session_limit_secs", v->session_limit_secs)
      .member("input", v->perm.input)
      .member("clipboard", v->perm.clipboard)
      .member("note", v->note)
      .member("help", v->help);
  const session::Perm every{true, true, true, true, true, true, true, true, true, true, true};
  perm(w, "allows", invite_narrowed(every, v));
  w.end_object();
}

void write_tech_info(json::Writer& w, const signal::TechInfo& t) {
  w.begin_object()
      .member("account", t.account)
      .member("name", t.name)
      .member("company", t.company)
      .member("country", t.country)
      .member("verified", t.verified)
      .member("paid", t.paid)
      .member("account_days", t.account_days)
      .member("other_country", t.other_country)
      .member_if("acct", t.acct)
      .member_if("terms", t.terms)
      .member_if("terms_v", t.terms_v)
      .end_object();
}

void write_tech(json::Writer& w, const std::optional<signal::TechInfo>& t) {
  w.key("tech");
  if (t) {
    write_tech_info(w, *t);
  } else {
    w.null();
  }
}

void write_net(json::Writer& w, const std::optional<signal::NetInfo>& n) {
  w.key("net");
  if (!n) {
    w.null();
    return;
  }
  w.begin_object()
      .member("country", n->country)
      .member("host_country", n->host_country)
      .member("unusual_country", n->unusual_country)
      .member("proxy", n->proxy)
      .member("hosting", n->hosting)
      .member("org", n->org)
      .end_object();
}

namespace {

void fields(json::Writer& w, const event::Registered& e) {
  w.member("id", e.id).member("alias", e.alias).member("invite_only_unconfirmed", e.invite_only_unconfirmed);
}
void fields(json::Writer& w, const event::SignalDisconnected& e) { w.member("retry_in_secs", e.retry_in_secs); }
void fields(json::Writer& w, const event::SignalError& e) { w.member("code", e.code); }
void fields(json::Writer& w, const event::IncomingRequest& e) {
  w.member("session", e.session)
      .member("from_id", e.from_id)
      .member("from_name", e.from_name)
      .member("from_alias", e.from_alias)
      .member("alias_changed_recently", e.alias_changed_recently)
      .member("alias_prev_until", e.alias_prev_until)
      .member("own_device", e.own_device)
      .member("message", e.message);
  write_via_invite(w, e.via_invite);
  write_tech(w, e.tech);
  write_net(w, e.net);
}
void fields(json::Writer& w, const event::SessionStarted& e) {
  w.member("session", e.session).member("from_name", e.from_name).member("trusted", e.trusted);
  perm(w, "perm", e.perm);
  w.member("access", e.access).member("account", e.account).member("masking_partial", e.masking_partial);
}
void fields(json::Writer& w, const event::PermChanged& e) {
  w.member("session", e.session);
  perm(w, "perm", e.perm);
}
void fields(json::Writer& w, const event::SessionEnded& e) {
  w.member("session", e.session).member("reason", e.reason);
}
void fields(json::Writer& w, const event::Chat& e) { w.member("session", e.session).member("text", e.text); }
void fields(json::Writer& w, const event::Draw& e) {
  w.member("session", e.session).member("from_name", e.from_name).member("screen", e.screen).key("rect");
  if (e.rect) {
    w.begin_array();
    for (double d : *e.rect) w.value(d);
    w.end_array();
  } else {
    w.null();
  }
  w.member("id", e.id).key("pts").begin_array();
  for (const auto& [x, y] : e.pts) w.begin_array().value(x).value(y).end_array();
  w.end_array();
}
void fields(json::Writer& w, const event::PermissionMissing& e) { w.member("kind", e.kind); }
void fields(json::Writer& w, const event::Transfer& e) {
  w.member("session", e.session)
      .member("id", e.id)
      .member("direction", e.direction)
      .member("kind", e.kind)
      .key("files")
      .begin_array();
  for (const auto& [path, size] : e.files) w.begin_array().value(path).value(size).end_array();
  w.end_array().member("done", e.done).member("total", e.total).member("state", e.state);
}
void fields(json::Writer& w, const event::Recording& e) {
  w.member("session", e.session).member("from_id", e.from_id).member("on", e.on);
}
void fields(json::Writer& w, const event::Camera& e) {
  w.member("session", e.session).member("on", e.on).member("from_name", e.from_name);
}
void fields(json::Writer& w, const event::Resumed& e) {
  w.member("session", e.session).member("from_id", e.from_id).member("from_name", e.from_name);
}
void fields(json::Writer& w, const event::LocalRecording& e) {
  w.member("session", e.session).member("on", e.on).member("files", e.files);
  if (!e.gaps.empty()) w.member("gaps", e.gaps);
}
void fields(json::Writer& w, const event::Network& e) {
  w.member("upnp", e.upnp).member("external", e.external).member("port", e.port);
}
void fields(json::Writer& w, const event::Relays& e) {
  w.key("relays").begin_array();
  for (const auto& r : e.relays) {
    w.begin_object().member("id", r.id).member("name", r.name).member("urls", r.urls).end_object();
  }
  w.end_array().member("active", e.active);
}
void fields(json::Writer& w, const event::Wallpaper& e) { w.member("session", e.session).member("hidden", e.hidden); }
void fields(json::Writer& w, const event::SessionLimit& e) {
  w.member("session", e.session).member("left_secs", e.left_secs);
}
void fields(json::Writer& w, const event::SessionSummary& e) {
  w.member("session", e.session).key("summary").value(e.summary, json::KeyOrder::as_built);
}
void fields(json::Writer& w, const event::InputGuardSuspicious& e) { w.member("session", e.session); }
void fields(json::Writer& w, const event::PrivacyAlert& e) {
  w.member("session", e.session).member("app", e.app).member("remote", e.remote);
}
void fields(json::Writer& w, const event::ModuleRequest& e) {
  w.member("session", e.session)
      .member("id", e.id)
      .member("module", e.module)
      .key("args")
      .value(e.args, json::KeyOrder::as_built);
}
void fields(json::Writer& w, const event::TrustRequest& e) {
  w.member("session", e.session).member("from_id", e.from_id).member("from_name", e.from_name);
}
void fields(json::Writer& w, const event::DiagUpload& e) { w.member("session", e.session).member("reason", e.reason); }
void fields(json::Writer& w, const event::InviteDenied& e) {
  w.member("invite_id", e.invite_id)
      .member("from_id", e.from_id)
      .member("from_name", e.from_name)
      .member("reason", e.reason);
}
void fields(json::Writer& w, const event::ModuleState& e) {
  w.member("session", e.session)
      .member("id", e.id)
      .member("module", e.module)
      .member("state", e.state)
      .member("detail", e.detail)
      .member("result", e.result);
}
void fields(json::Writer& w, const event::Voice& e) {
  w.member("session", e.session).member("speaker", e.speaker).member("mic", e.mic);
}
void fields(json::Writer& w, const event::BitlockerKeyRequest& e) {
  w.member("session", e.session).member("id", e.id).member("drive", e.drive);
}
void fields(json::Writer& w, const event::BitlockerKeyShow& e) {
  w.member("session", e.session).member("id", e.id).member("drive", e.drive).member("can_send", e.can_send);
}
void fields(json::Writer& w, const event::BitlockerKeyState& e) {
  w.member("session", e.session).member("id", e.id).member("state", e.state);
}
void fields(json::Writer& w, const event::HostSettingsChanged& e) {
  w.member("session", e.session).member("from_name", e.from_name).member("changed", e.changed);
}
void fields(json::Writer& w, const event::PrivacyAlertEnded& e) { w.member("session", e.session).member("app", e.app); }
void fields(json::Writer& w, const event::FinanceAlert& e) { w.member("session", e.session).member("site", e.site); }
void fields(json::Writer& w, const event::FinanceAlertEnded& e) {
  w.member("session", e.session).member("site", e.site);
}
void fields(json::Writer& w, const event::UpdateAvailable& e) { w.member("version", e.version); }
void fields(json::Writer& w, const event::HelpRequest& e) {
  w.member("id", e.id).member("category", e.category).member("excerpt", e.excerpt);
}
void fields(json::Writer& w, const event::SupportRequest& e) {
  w.member("id", e.id).member("device", e.device).member("name", e.name);
}
void fields(json::Writer& w, const event::IdleWarning& e) {
  w.member("session", e.session).member("left_secs", e.left_secs);
}
void fields(json::Writer& w, const event::LockAfter& e) { w.member("session", e.session).member("on", e.on); }
void fields(json::Writer& w, const event::ConsoleAllowed& e) { w.member("on", e.on); }
void fields(json::Writer& w, const event::ScamReported& e) {
  w.member("session", e.session).member("from_id", e.from_id).member("sent", e.sent).member("blocked", e.blocked);
}
void fields(json::Writer& w, const event::BlockedAttempt& e) {
  w.member("from_id", e.from_id).member("from_name", e.from_name);
}
// The paths stay with the shell: the main window asks for them.
void fields(json::Writer& w, const event::ListUnreadable& e) { w.member("list", e.list); }
void fields(json::Writer& w, const event::CaptureState& e) { w.member("session", e.session).member("state", e.state); }

}  // namespace

std::string_view host_event_type(const HostEvent& e) noexcept { return kTypes[e.index()]; }

void write_host_event(json::Writer& w, const HostEvent& e) {
  w.begin_object().member("type", host_event_type(e));
  std::visit([&w](const auto& k) { fields(w, k); }, e);
  w.end_object();
}

std::string host_event_json(const HostEvent& e) {
  json::Writer w;
  write_host_event(w, e);
  return std::move(w).take();
}

}  // namespace pontra::host
