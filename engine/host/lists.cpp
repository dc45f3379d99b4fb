// The host's lists: invitations created on this computer, remembered computers, the session-pass file and the
// blocked devices, with the commands that load, change, list and revoke their entries.
#include <algorithm>
#include <system_error>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/util/bad_copy.hpp"

namespace pontra::host {
namespace {

namespace sc = session::session_cmd;

constexpr std::string_view kInvitePrefix = "invite:";
// An unattended invitation without a PIN is listed for one day after its creation.
constexpr std::uint64_t kInviteListedSecs = 86'400;

std::string invite_key(std::string_view invite_id) { return std::string(kInvitePrefix).append(invite_id); }

bool any_remote_control(const HostState& s) {
  return std::any_of(s.sessions.begin(), s.sessions.end(), [](const auto& kv) {
    return kv.second.active() && kv.second.granted && kv.second.granted->input;
  });
}

bool expired(const std::optional<std::uint64_t>& expires_at, std::uint64_t now) {
  return expires_at && *expires_at <= now;
}

// Reads a list file; an existing file that cannot be read or parsed is moved aside before anything can be saved
// over it, with a warning naming where it went (never what it held: names typed by strangers, device keys). A
// missing file is an empty list without a word, and so is a folder in its place: it holds no list.
template <class T>
std::vector<T> read_list(const std::filesystem::path& path, std::string_view what,
                         std::optional<util::UnreadableFile>& unreadable, const Now& now) {
  unreadable.reset();
  std::error_code ec;
  const auto kind = std::filesystem::status(path, ec).type();
  if (kind == std::filesystem::file_type::not_found || kind == std::filesystem::file_type::directory) return {};
  auto list = read_record_list<T>(path);
  if (list) return std::move(*list);
  auto moved = util::move_aside_bad_copy(path.parent_path(), path.filename().native(),
                                         static_cast<long long>(unix_now(now)));
  if (moved) {
    log::warn(kLogTarget, "{}: plik nieczytelny - pusta lista, plik przeniesiony do {}", what, moved->string());
    unreadable = util::UnreadableFile{path, *moved};
  } else {
    log::warn(kLogTarget, "{}: plik nieczytelny - pusta lista, plik {} zostaje nietkniety i nie bedzie nadpisany "
              "(nie dal sie przeniesc: {})", what, path.string(), moved.error().message);
    unreadable = util::UnreadableFile{path, std::nullopt};
  }
  return {};
}

// Whether a save must leave the file alone: it could not be read and could not be moved aside.
bool kept_unreadable(const std::optional<util::UnreadableFile>& unreadable, const std::filesystem::path& path,
                     std::string_view what) {
  if (!unreadable || !unreadable->left_in_place() || unreadable->path != path) return false;
  log::warn(kLogTarget, "{}: zapis pominiety - nieczytelny plik {} zostaje nietkniety", what, path.string());
  return true;
}

void forget_invite(HostState& s, std::string_view invite_id, const Now& now) {
  if (auto it = s.invites.find(invite_id); it != s.invites.end()) s.invites.erase(it);
  host_invites_save(s);

  if (auto it = s.trusted.entries.find(invite_key(invite_id)); it != s.trusted.entries.end()) {
    s.trusted.entries.erase(it);
    host_trusted_save(s);
    log::info(kLogTarget, "odwolano dostep z zaproszenia {}", invite_id);
  }

  std::vector<std::string> opened;
  for (const auto& [id, e] : s.sessions) {
    if (e.via_invite && e.via_invite->invite_id == invite_id) opened.push_back(id);
  }
  for (const auto& id : opened) host_end_session(s, id, "revoked", "invite_revoked", now);
}

}  // namespace

bool host_invites_save(HostState& s) {
  const std::uint64_t t = s.deps.clock ? unix_now(Now::of(*s.deps.clock)) : 0;
  std::erase_if(s.invites, [t](const auto& kv) { return expired(kv.second.expires_at, t); });
  if (!s.invites_path) return false;
  if (kept_unreadable(s.invites_unreadable, *s.invites_path, "zaproszenia")) return false;

  std::vector<LocalInvite> list;
  list.reserve(s.invites.size());
  for (const auto& [id, invite] : s.invites) list.push_back(invite);
  if (auto written = write_plain(*s.invites_path, invites_json(list)); !written) {
    log::warn(kLogTarget, "zaproszenia: zapis {}: {}", s.invites_path->string(), written.error().message);
    return false;
  }
  return true;
}

TrustedStore host_trusted_load(const std::filesystem::path& path, const Now& now) {
  TrustedStore store;
  store.path = path;
  for (auto& t : read_list<Trusted>(path, "zapamietane komputery", store.unreadable, now)) {
    std::string key = t.invite_id ? invite_key(*t.invite_id) : t.from_id;
    store.entries.insert_or_assign(std::move(key), std::move(t));
  }
  return store;
}

bool host_trusted_save(HostState& s) {
  if (!s.trusted.path) return false;
  if (kept_unreadable(s.trusted.unreadable, *s.trusted.path, "zapamietane komputery")) return false;
  std::vector<Trusted> list;
  list.reserve(s.trusted.entries.size());
  for (const auto& [key, t] : s.trusted.entries) list.push_back(t);
  if (auto written = replace_private(*s.trusted.path, trusted_json(std::move(list))); !written) {
    log::warn(kLogTarget, "zapis zapamietanych komputerow: {}", written.error().message);
    return false;
  }
  return true;
}

void host_report_unreadable(HostState& s, std::string_view list, const std::optional<util::UnreadableFile>& file) {
  if (!file) return;
  host_emit_event(s, event::ListUnreadable{std::string(list), file->path.string(),
                                           file->moved_to ? std::optional(file->moved_to->string()) : std::nullopt});
}

void host_trust_answer(HostState& s, std::string_view session_id, bool allow, const Now& now) {
  auto* e = find_session(s, session_id);
  if (!e || !e->trust_asked || e->trust_answered || !e->active()) return;
  e->trust_answered = true;

  json::Value answer = json::Value::object();
  answer.add("ok", allow);
  answer.add("reason", allow ? json::Value() : json::Value("denied"));
  answer.add("t", "trust_result");
  host_send_session(*e, sc::SendJson{std::move(answer)});

  if (!allow) {
    log::info(kLogTarget, "sesja {} ({}): staly dostep - odmowa uzytkownika", session_id, e->from_id);
    return;
  }
  if (!e->device_key || !e->granted) return;
  Trusted t{e->from_id, e->from_name, e->from_alias, *e->granted, unix_now(now), e->device_key,
            std::nullopt, std::nullopt, false};
  log::info(kLogTarget, "sesja {}: staly dostep dla {} ({})", session_id, e->from_id, e->from_name);
  s.trusted.entries.insert_or_assign(e->from_id, std::move(t));
  host_trusted_save(s);
}

void on_cmd(HostState& s, cmd::RegisterInvite&& c, const Now& now) {
  LocalInvite invite = std::move(c.invite);
  // An invitation admitting its guest without a question never comes while a session steers this computer.
  if ((invite.unattended || !invite.require_accept) && any_remote_control(s)) {
    log::warn(kLogTarget, "zaproszenie {} {} odrzucone - trwa sesja ze sterowaniem", invite.invite_id,
              invite.unattended ? "bez nadzoru" : "bez pytania");
    return;
  }
  if (auto it = s.invites.find(invite.invite_id); it != s.invites.end()) {
    invite.viewer_key = it->second.viewer_key;
    invite.created_at = it->second.created_at != 0 ? it->second.created_at : unix_now(now);
  } else {
    invite.viewer_key.reset();
    invite.created_at = unix_now(now);
  }
  std::string id = invite.invite_id;
  s.invites.insert_or_assign(std::move(id), std::move(invite));
  host_invites_save(s);
}

void on_cmd(HostState& s, cmd::SetPassesPath&& c, const Now&) { s.passes_path = std::filesystem::path(c.path); }

void on_cmd(HostState& s, cmd::UnblockDevice&& c, const Now&) {
  if (any_remote_control(s)) {
    log::warn(kLogTarget, "{}: odblokowanie odrzucone - trwa sesja ze zdalnym sterowaniem", c.from_id);
    c.reply.send(fail("remote_control"));
    return;
  }
  if (blocked::remove_blocked_device(s.blocked, c.from_id))
    log::info(kLogTarget, "{}: odblokowane przez uzytkownika hosta", c.from_id);
  c.reply.send(Result<void>{});
}

void on_cmd(HostState& s, cmd::BlockedList&& c, const Now&) { c.reply.send(blocked::blocked_devices_snapshot(s.blocked)); }

void on_cmd(HostState& s, cmd::ForgetInvite&& c, const Now& now) { forget_invite(s, c.invite_id, now); }

void on_cmd(HostState& s, cmd::LoadTrusted&& c, const Now& now) {
  const std::filesystem::path path(c.path);
  // The blocked devices live beside the remembered computers and move with them.
  if (path.has_parent_path()) {
    blocked::BlockedStore read = blocked::read_blocked_devices(path.parent_path() / blocked::kFileName);
    host_report_unreadable(s, "blocked", read.unreadable);
    s.blocked = blocked::migrate_blocked_devices(std::move(read), std::move(s.blocked));
  }

  TrustedStore old = std::exchange(s.trusted, TrustedStore{});
  s.trusted = host_trusted_load(path, now);
  host_report_unreadable(s, "trusted", s.trusted.unreadable);

  if (old.path && *old.path != path) {
    bool kept = true;
    if (!old.entries.empty()) {
      const std::size_t moved = old.entries.size();
      for (auto& [key, t] : old.entries) s.trusted.entries.try_emplace(key, std::move(t));
      // The old file goes only once its records are safe in the new one.
      kept = host_trusted_save(s);
      if (kept) log::info(kLogTarget, "zapamietane komputery przeniesione z {} ({})", old.path->string(), moved);
    }
    if (kept) {
      std::error_code ec;
      std::filesystem::remove(*old.path, ec);
    }
  }
  log::info(kLogTarget, "zapamietane komputery: {}", s.trusted.entries.size());
}

void on_cmd(HostState& s, cmd::TrustedList&& c, const Now& now) {
  const std::uint64_t t = unix_now(now);
  std::vector<TrustedEntry> list;
  for (const auto& [key, rec] : s.trusted.entries) {
    if (!expired(rec.expires_at, t)) list.emplace_back(key, rec);
  }
  for (const auto& [id, inv] : s.invites) {
    if (!inv.unattended || expired(inv.expires_at, t)) continue;
    if (!inv.require_pin && t >= saturating_add(inv.created_at, kInviteListedSecs)) continue;
    std::string key = invite_key(id);
    if (s.trusted.entries.contains(key)) continue;
    list.emplace_back(key, Trusted{key, "", std::nullopt, session::to_perm(inv.perm), inv.created_at, std::nullopt,
                                   id, inv.expires_at, true});
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const TrustedEntry& a, const TrustedEntry& b) { return a.second.since > b.second.since; });
  c.reply.send(std::move(list));
}

void on_cmd(HostState& s, cmd::LoadInvites&& c, const Now& now) {
  const std::uint64_t t = unix_now(now);
  const std::filesystem::path path(c.path);
  for (auto& inv : read_list<LocalInvite>(path, "zaproszenia", s.invites_unreadable, now)) {
    if (inv.created_at > t || expired(inv.expires_at, t)) continue;
    std::string id = inv.invite_id;
    s.invites.try_emplace(std::move(id), std::move(inv));
  }
  host_report_unreadable(s, "invites", s.invites_unreadable);
  s.invites_path = path;
  host_invites_save(s);
}

void on_cmd(HostState& s, cmd::TrustedRevoke&& c, const Now& now) {
  const std::string_view id = c.id;
  if (id.starts_with(kInvitePrefix)) {
    forget_invite(s, id.substr(kInvitePrefix.size()), now);
    return;
  }
  if (auto it = s.trusted.entries.find(id); it != s.trusted.entries.end()) {
    s.trusted.entries.erase(it);
    host_trusted_save(s);
    log::info(kLogTarget, "odwolano zapamietanie {}", id);
  }
  if (auto it = s.reconnect_windows.find(id); it != s.reconnect_windows.end()) s.reconnect_windows.erase(it);
  // The session pass would let the computer resume without a question: revoked means asked again.
  pass_delete(s, id);

  std::vector<std::string> of_device;
  for (const auto& [sid, e] : s.sessions) {
    if (e.from_id == id) of_device.push_back(sid);
  }
  for (const auto& sid : of_device) {
    forget_reconnect(s, sid);
    host_end_session(s, sid, "closed", "revoked", now);
  }
}

void on_cmd(HostState& s, cmd::AnswerTrustRequest&& c, const Now& now) { host_trust_answer(s, c.session, c.allow, now); }

}  // namespace pontra::host
