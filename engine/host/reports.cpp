// Scam and abuse reports of the person at the computer: the reported session ends, everything that would let its
// viewer back without a new acceptance goes, the device (and where the rules allow, the technician's account) is
// blocked, and the report is posted on a worker thread. Blocking and ending happen before the network is touched
// and stand whatever the post's outcome. A device can also be blocked by hand from a list, without a report.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/account/api_base.hpp"
#include "engine/account/api_client.hpp"
#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/util/json_reader.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::host {
namespace {

constexpr std::size_t kMaxReports = 20;
constexpr std::size_t kMaxDetailsChars = 2000;

constexpr std::string_view kNoBlockSuffix =
    "bez blokady (dostep ustawiony przez wlasciciela, zglasza konto bez uprawnien administratora)";

// What a report works on, from the session's record or, after its end, from its recently ended record.
struct Snapshot {
  std::string from_id;
  std::string from_name;
  std::optional<std::string> from_alias;
  std::optional<std::string> message;
  std::optional<signal::TechInfo> tech;
  bool strong = false;
};

Snapshot snapshot_of(const HostState& s, const SessionEntry& e, const Now& now) {
  return Snapshot{e.from_id, e.from_name, e.from_alias, e.message, e.tech, host_session_is_strong(s, e, now)};
}

Snapshot snapshot_of(const EndedSession& e) {
  return Snapshot{e.from_id, e.from_name, e.from_alias, e.message, e.tech, e.owner_authority};
}

// Forgets every remembered computer of the device, the one under its ID and those pinned through an invitation,
// so that an unblocked device does not come back unasked. The invitations themselves stay.
void forget_remembered_device(HostState& s, std::string_view from_id) {
  const auto removed = std::erase_if(
      s.trusted.entries, [&](const auto& kv) { return kv.first == from_id || kv.second.from_id == from_id; });
  if (removed > 0) host_trusted_save(s);
}

// Whether the device is now on the blocked list.
bool block_device(HostState& s, const Snapshot& snap, std::optional<std::string> acct, const Now& now) {
  return blocked::add_blocked_device(s.blocked, snap.from_id, snap.from_name, snap.from_alias, std::move(acct),
                                     unix_now(now));
}

std::string_view yes_no(bool v) { return v ? "tak" : "nie"; }

std::string_view or_dash(const std::optional<std::string>& v) { return v ? std::string_view(*v) : "-"; }

std::string scam_text(std::string_view words, const Snapshot& snap) {
  std::string text = fmt::format("Zglos oszusta ({}). Nazwa: {}", words, snap.from_name);
  if (snap.from_alias) text += fmt::format("; alias: {}", *snap.from_alias);
  if (snap.tech) {
    const signal::TechInfo& t = *snap.tech;
    text += fmt::format("; konto: {}; zweryfikowane: {}; platne: {}; wizytowka: {} / {} / {}", yes_no(t.account),
                        yes_no(t.verified), yes_no(t.paid), or_dash(t.name), or_dash(t.company), or_dash(t.country));
  }
  if (snap.message) text += fmt::format("; wiadomosc: {}", *snap.message);
  return std::string(util::utf8_prefix(text, kMaxDetailsChars));
}

// The service's "error" text of a refused report, else "http_<status>".
std::string refusal_text(const HttpReply& answer) {
  auto parsed = json::parse(answer.body);
  if (parsed && parsed->is_object()) {
    if (const json::Value* e = parsed->find("error")) {
      if (auto text = e->as_string()) return std::string(*text);
    }
  }
  return fmt::format("http_{}", answer.status);
}

void scam_report_send(HostState& s, std::string session_id, std::string from_id, account::Report report, bool blocked) {
  auto post = s.deps.api.post_report;
  std::optional<std::string> base = account::api_base_from_signal_url(s.signal_config.url);
  host_start_worker("zgloszenie oszustwa",
                    [post = std::move(post), base = std::move(base), id = s.device_id.value_or(""),
                     key = s.signal_config.key, report = std::move(report), session_id = std::move(session_id),
                     from_id = std::move(from_id), blocked, events = s.events]() mutable {
                      bool sent = false;
                      if (base && !id.empty() && post) {
                        auto answer = post(*base, id, key, report);
                        if (!answer) {
                          log::warn(kLogTarget, "zgloszenie oszustwa: {}", answer.error().message);
                        } else if (http_success(answer->status)) {
                          sent = true;
                        } else {
                          log::warn(kLogTarget, "zgloszenie oszustwa: serwer {} {}", answer->status, answer->body);
                        }
                      }
                      (void)events.send(event::ScamReported{std::move(session_id), std::move(from_id), sent, blocked});
                    });
}

void abuse_report_send(HostState& s, std::string_view session_id, const AbuseReport& r, Reply<BlockResult> reply) {
  if (!s.device_id) {
    reply.send(BlockResult{r.blocked, "not_registered"});
    return;
  }
  std::optional<std::string> base = account::api_base_from_signal_url(s.signal_config.url);
  if (!base) {
    reply.send(BlockResult{r.blocked, "network:bad_signal_url"});
    return;
  }
  auto post = s.deps.api.post_report;
  if (!post) {
    log::warn(kLogTarget, "zgloszenie naduzycia: brak klienta API uslugi");
    return;
  }
  account::Report report{r.from_id, std::string(session_id), r.reason, r.details};
  host_start_worker("zgloszenie naduzycia",
                    [post = std::move(post), base = std::move(*base), id = *s.device_id, key = s.signal_config.key,
                     report = std::move(report), blocked = r.blocked, reply = std::move(reply)]() mutable {
                      auto answer = post(base, id, key, report);
                      if (!answer) {
                        log::warn(kLogTarget, "zgloszenie naduzycia: {}", answer.error().message);
                        reply.send(BlockResult{blocked, "network:" + answer.error().message});
                      } else if (http_success(answer->status)) {
                        reply.send(BlockResult{blocked, std::nullopt});
                      } else {
                        log::warn(kLogTarget, "zgloszenie naduzycia: serwer {} {}", answer->status, answer->body);
                        reply.send(BlockResult{blocked, refusal_text(*answer)});
                      }
                    });
}

// A name the page showed, as a blocked-list name: control characters dropped, spaces trimmed.
std::string shown_name(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = util::utf8_next(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    util::utf8_append(out, c);
  }
  return std::string(util::trim(out));
}

std::string accepted_reason(std::string_view reason) {
  for (std::string_view r : {"scam", "spam", "harassment", "malware", "other"})
    if (reason == r) return std::string(reason);
  return "other";
}

}  // namespace

std::optional<std::string> account_to_block(const HostState& s, const std::optional<signal::TechInfo>& tech,
                                            bool strong, bool is_admin, const Now& now) {
  if (!tech || !tech->acct || tech->acct->empty()) return std::nullopt;
  const std::string& acct = *tech->acct;
  if (s.deps.data_dir) {
    const auto protected_list = load_protected_accounts(*s.deps.data_dir);
    if (std::find(protected_list.begin(), protected_list.end(), acct) != protected_list.end()) {
      if (is_admin) return acct;
      return std::nullopt;
    }
  }
  bool other_strong = false;
  for (const auto& [id, e] : s.sessions) {
    if (e.tech && e.tech->acct == acct && host_session_is_strong(s, e, now)) {
      other_strong = true;
      break;
    }
  }
  if (!is_admin && (strong || other_strong)) return std::nullopt;
  return acct;
}

void host_report_scam(HostState& s, std::string_view session_id, bool is_admin, const Now& now) {
  const std::string sid(session_id);
  if (auto it = s.scam_reports.find(sid); it != s.scam_reports.end() && !s.sessions.contains(sid)) {
    ScamReport stored = it->second;
    scam_report_send(s, sid, std::move(stored.from_id), std::move(stored.report), stored.blocked);
    return;
  }

  Snapshot snap;
  std::string_view stage;
  std::string_view words;
  bool running = false;
  if (const SessionEntry* e = find_session(s, sid)) {
    snap = snapshot_of(s, *e, now);
    running = e->active();
    stage = running ? "session" : "consent";
    words = running ? "w trakcie sesji" : "z okna zgody";
  } else if (auto r = s.recent_ended.find(sid); r != s.recent_ended.end()) {
    snap = snapshot_of(r->second);
    stage = "ended";
    words = "po zakonczeniu polaczenia";
  } else {
    log::warn(kLogTarget, "sesja {}: Zglos oszusta - nieznana sesja, nic nie zablokowano", sid);
    host_emit_event(s, event::ScamReported{sid, "", false, false});
    return;
  }

  const bool allowed = !snap.strong || is_admin;
  std::optional<std::string> acct;
  if (allowed) acct = account_to_block(s, snap.tech, snap.strong, is_admin, now);
  if (allowed) {
    log::warn(kLogTarget, "sesja {} ({}): zgloszona jako oszustwo ({}) - koniec i blokada{}", sid, snap.from_id, stage,
              acct ? " (z kontem)" : "");
  } else {
    log::warn(kLogTarget, "sesja {} ({}): zgloszona jako oszustwo ({}) - koniec, {}", sid, snap.from_id, stage,
              kNoBlockSuffix);
  }

  pass_delete(s, snap.from_id);
  s.reconnect_windows.erase(snap.from_id);
  bool blocked = false;
  if (allowed) {
    forget_remembered_device(s, snap.from_id);
    blocked = block_device(s, snap, acct, now);
  }

  if (stage == "ended") {
    if (s.deps.data_dir && grace_file_forget_viewer(*s.deps.data_dir / kRestartGraceFile, snap.from_id))
      s.restart_grace_saved_at.reset();
  } else {
    host_grace_cancel(s, sid);
    forget_reconnect(s, sid);
    host_end_session(s, sid, running ? "closed" : "rejected", "scam_reported", now);
  }

  if (blocked) {
    std::vector<std::string> others;
    for (const auto& [id, e] : s.sessions) {
      if (e.from_id == snap.from_id || (acct && e.tech && e.tech->acct == acct && !host_session_is_strong(s, e, now)))
        others.push_back(id);
    }
    for (const auto& id : others) {
      const SessionEntry* e = find_session(s, id);
      if (!e) continue;
      log::warn(kLogTarget, "sesja {}: koniec - to samo urzadzenie albo konto co zgloszony oszust", id);
      const std::string other_from = e->from_id;
      const bool other_running = e->active();
      pass_delete(s, other_from);
      forget_remembered_device(s, other_from);
      host_grace_cancel(s, id);
      forget_reconnect(s, id);
      host_end_session(s, id, other_running ? "closed" : "rejected", "blocked", now);
    }
  }

  account::Report report{snap.from_id, sid, "scam", scam_text(words, snap)};
  if (s.scam_reports.size() >= kMaxReports) s.scam_reports.clear();
  s.scam_reports.insert_or_assign(sid, ScamReport{snap.from_id, report, blocked});
  scam_report_send(s, sid, snap.from_id, std::move(report), blocked);
}

void on_cmd(HostState& s, cmd::ReportScam&& c, const Now& now) { host_report_scam(s, c.session, c.is_admin, now); }

void on_cmd(HostState& s, cmd::ReportAbuse&& c, const Now& now) {
  const std::string reason = accepted_reason(c.reason);
  const std::string sid = c.session;

  Snapshot snap;
  enum class Standing { running, waiting, ended } standing = Standing::ended;
  if (const SessionEntry* e = find_session(s, sid)) {
    snap = snapshot_of(s, *e, now);
    standing = e->active() ? Standing::running : Standing::waiting;
  } else if (auto stored = s.abuse_reports.find(sid); stored != s.abuse_reports.end()) {
    const AbuseReport again = stored->second;
    abuse_report_send(s, sid, again, std::move(c.reply));
    return;
  } else if (auto r = s.recent_ended.find(sid); r != s.recent_ended.end()) {
    snap = snapshot_of(r->second);
    s.recent_ended.erase(r);
  } else {
    c.reply.send(BlockResult{false, "no_session"});
    return;
  }

  const bool allowed = !snap.strong || c.is_admin;
  std::optional<std::string> acct;
  if (allowed) acct = account_to_block(s, snap.tech, snap.strong, c.is_admin, now);
  log::warn(kLogTarget, "sesja {} ({}): zgloszenie naduzycia ({}) - koniec sesji{}", sid, snap.from_id, reason,
            allowed ? std::string(" i blokada urzadzenia") : ", " + std::string(kNoBlockSuffix));

  host_grace_cancel(s, sid);
  forget_reconnect(s, sid);
  if (standing == Standing::running) {
    host_end_session(s, sid, "rejected", "reported", now);
  } else if (standing == Standing::waiting) {
    host_reject(s, sid, "rejected", "reported");
  }
  s.recent_ended.erase(sid);

  pass_delete(s, snap.from_id);
  s.reconnect_windows.erase(snap.from_id);
  bool blocked = false;
  if (allowed) {
    on_cmd(s, cmd::TrustedRevoke{snap.from_id}, now);
    forget_remembered_device(s, snap.from_id);
    blocked = block_device(s, snap, acct, now);
  }

  if (s.abuse_reports.size() >= kMaxReports) s.abuse_reports.clear();
  AbuseReport report{snap.from_id, reason, c.details, blocked};
  s.abuse_reports.insert_or_assign(sid, report);
  abuse_report_send(s, sid, report, std::move(c.reply));
}

// The device goes on the blocked list as a report would put it there, without a session to report: whatever would
// let it back unasked after an unblock goes too, and its sessions end. A device already blocked keeps its record,
// and with it the technician account a report may have blocked along.
void on_cmd(HostState& s, cmd::BlockDevice&& c, const Now& now) {
  const std::string& from_id = c.from_id;
  if (!account::valid_device_id(from_id)) {
    c.reply.send(fail("bad_device_id"));
    return;
  }
  std::string name = shown_name(c.name);
  std::optional<std::string> alias;
  for (const auto& [key, t] : s.trusted.entries) {
    if (t.from_id != from_id) continue;
    if (name.empty()) name = t.name;
    if (!alias) alias = t.alias;
  }
  log::info(kLogTarget, "{}: zablokowane przez uzytkownika hosta", from_id);

  pass_delete(s, from_id);
  s.reconnect_windows.erase(from_id);
  if (s.deps.data_dir && grace_file_forget_viewer(*s.deps.data_dir / kRestartGraceFile, from_id))
    s.restart_grace_saved_at.reset();
  forget_remembered_device(s, from_id);
  if (!blocked::is_blocked(s.blocked, from_id))
    blocked::add_blocked_device(s.blocked, from_id, name, std::move(alias), std::nullopt, unix_now(now));

  std::vector<std::string> of_device;
  for (const auto& [id, e] : s.sessions) {
    if (e.from_id == from_id) of_device.push_back(id);
  }
  for (const auto& id : of_device) {
    const SessionEntry* e = find_session(s, id);
    if (!e) continue;
    const bool running = e->active();
    host_grace_cancel(s, id);
    forget_reconnect(s, id);
    host_end_session(s, id, running ? "closed" : "rejected", "blocked", now);
  }
  c.reply.send(Result<void>{});
}

}  // namespace pontra::host
