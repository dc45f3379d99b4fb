#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::host {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxProtected = 256;
constexpr std::size_t kMaxTickets = 8;
constexpr std::size_t kMaxTicketLen = 128;
constexpr std::uint64_t kTicketMaxSecs = 7'200;
constexpr std::string_view kProtectedFile = "protected-accts.json";

// The report logic reads the same file; a lock whose holder threw is still usable, as std::mutex has no poisoning.
std::mutex& protected_lock() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> read_protected(const std::filesystem::path& file) {
  auto text = util::read_file_bounded(file, 1 << 20);
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *v->if_array()) {
    const auto* str = item.if_string();
    if (!str) return {};
    out.push_back(*str);
  }
  return out;
}

bool ticket_chars_ok(std::string_view t) { return std::all_of(t.begin(), t.end(), util::is_word_char); }

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    pos += std::max<std::size_t>(1, util::utf8_sequence_length(text.substr(pos)));
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

// Why a viewer waits for the person at the computer, as the viewer is told.
std::optional<std::string> waiting_reason(const HostState& s, const SessionEntry& e) {
  if (e.via_invite) return std::nullopt;
  if (e.own_device) {
    if (!s.own_devices_no_password) return "own_devices_off";
    if (e.identity_warning) return "trust_blocked";
    return std::nullopt;
  }
  return e.own_device_code;
}

void refuse_blocked(HostState& s, SessionEntry& e, std::string_view session_id) {
  s.reconnect_windows.erase(e.from_id);
  e.granted.reset();
  host_reject(s, session_id, "rejected", "rejected");
}

}  // namespace

bool blocked_has_account(const blocked::BlockedStore& blocked, std::string_view acct) {
  if (acct.empty()) return false;
  return std::any_of(blocked.devices.begin(), blocked.devices.end(),
                     [&](const auto& kv) { return kv.second.acct && *kv.second.acct == acct; });
}

bool host_session_is_strong(const HostState& s, const SessionEntry& e, const Now& now) {
  if (e.own_device) return true;
  if (e.consent_basis == "unattended") return true;
  if (e.unattended_invite) return true;
  if (!s.unattended.hash) return false;
  if (s.passes_path) {
    const auto id = identity::password_hash_id(s.unattended);
    const PassMap passes = read_pass_map(*s.passes_path).value_or(PassMap{});
    if (auto p = passes.find(e.from_id); p != passes.end() && p->second.owner_basis && p->second.owner_basis == id) {
      const std::uint64_t t = unix_now(now);
      const std::uint64_t age = p->second.last > t ? 0 : t - p->second.last;
      if (age <= kPassSecs) return true;
    }
  }
  if (e.device_key) return pake_key_known(s, e.from_id, *e.device_key);
  return false;
}

std::vector<std::string> load_protected_accounts(const std::filesystem::path& data_dir) {
  std::lock_guard lock(protected_lock());
  return read_protected(data_dir / kProtectedFile);
}

void record_protected_account(const std::filesystem::path& data_dir, std::string_view acct) {
  std::lock_guard lock(protected_lock());
  const auto file = data_dir / kProtectedFile;
  auto list = read_protected(file);
  if (std::find(list.begin(), list.end(), acct) != list.end()) return;
  list.emplace_back(acct);
  if (list.size() > kMaxProtected) list.erase(list.begin());
  json::Writer w;
  w.value(list);
  auto tmp = file;
  tmp.replace_extension("json.tmp");
  if (!write_plain(tmp, w.text())) return;
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
}

void host_trust_gate(HostState& s, std::string_view session_id, std::string_view from_id, std::string_view from_name,
                     HelloDecision decision, std::optional<session::Perm> preset, bool remembered, const Now& now) {
  if (auto* deny = std::get_if<decision::Deny>(&decision)) {
    host_reject(s, session_id, deny->reason, deny->reason);
    return;
  }
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end()) return;
  SessionEntry& e = it->second;

  if (e.tech && e.tech->acct && blocked_has_account(s.blocked, *e.tech->acct) && !host_session_is_strong(s, e, now)) {
    log::warn(kLogTarget, "sesja {}: konto technika zablokowane - odmowa", session_id);
    const std::string id(from_id);
    const std::string name = first_chars(from_name, 64);
    refuse_blocked(s, e, session_id);
    host_emit_event(s, event::BlockedAttempt{id, name});
    return;
  }
  if (auto* ok = std::get_if<decision::Authorize>(&decision)) {
    host_admit(s, session_id, ok->perm, remembered, now);
    return;
  }
  if (preset) {
    host_admit(s, session_id, *preset, false, now);
    return;
  }

  e.state = phase::AwaitConsent{};
  e.deadline = now.mono + 180s;
  host_send_session(e, session::session_cmd::Waiting{waiting_reason(s, e)});
  event::IncomingRequest req;
  req.session = std::string(session_id);
  req.from_id = std::string(from_id);
  req.from_name = std::string(from_name);
  req.from_alias = e.from_alias;
  req.alias_changed_recently = e.identity_warning;
  req.alias_prev_until = e.alias_prev_until;
  req.own_device = e.own_device;
  req.message = e.message;
  req.via_invite = e.via_invite;
  req.tech = e.tech;
  if (!e.own_device) req.net = e.net;
  host_emit_event(s, std::move(req));
}

void host_admit(HostState& s, std::string_view session_id, session::Perm perm, bool remembered, const Now& now) {
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end()) return;
  SessionEntry& e = it->second;
  const bool strong = host_session_is_strong(s, e, now);
  const std::optional<std::string> acct = e.tech ? e.tech->acct : std::nullopt;

  if (blocked::is_blocked(s.blocked, e.from_id) || (acct && blocked_has_account(s.blocked, *acct) && !strong)) {
    log::warn(kLogTarget, "sesja {}: zablokowane urzadzenie - bez dostepu", session_id);
    refuse_blocked(s, e, session_id);
    return;
  }
  if (strong && acct && s.deps.data_dir) record_protected_account(*s.deps.data_dir, *acct);

  if (e.via_invite && e.via_invite->help) {
    log::info(kLogTarget, "sesja {} ({}): zgoda przy komputerze - czekam na potwierdzenie serwera", session_id,
              e.from_id);
    e.state = phase::AwaitServer{perm, remembered};
    e.deadline = now.mono + 5s;
    e.accepted_at = now.mono;
    (void)s.signal_tx.send(signal::signal_out::Accepted{std::string(session_id)});
    return;
  }
  host_authorize(s, session_id, perm, remembered, now);
}

Result<void> host_help_ticket(HostState& s, std::string_view ticket, std::uint64_t expires_at, const Now& now) {
  const std::uint64_t t = unix_now(now);
  const bool controlled = std::any_of(s.sessions.begin(), s.sessions.end(), [](const auto& kv) {
    return kv.second.active() && kv.second.granted && kv.second.granted->input;
  });
  if (controlled) {
    log::warn(kLogTarget, "bilet szybkiej pomocy {} odrzucony - trwa sesja ze sterowaniem", ticket);
    return fail("busy");
  }
  if (ticket.empty() || ticket.size() > kMaxTicketLen || !ticket_chars_ok(ticket)) {
    log::warn(kLogTarget, "bilet szybkiej pomocy odrzucony - niepoprawne zgloszenie");
    return fail("bad_request");
  }
  if (expires_at <= t) return fail("bad_request");
  std::erase_if(s.help_tickets, [t](const auto& kv) { return kv.second <= t; });
  if (s.help_tickets.size() >= kMaxTickets && s.help_tickets.find(ticket) == s.help_tickets.end()) {
    log::warn(kLogTarget, "bilet szybkiej pomocy {} odrzucony - za duzo biletow", ticket);
    return fail("full");
  }
  const std::uint64_t expiry = std::min(expires_at, t + kTicketMaxSecs);
  log::info(kLogTarget, "bilet szybkiej pomocy {}: wazny {} s", ticket, expiry - t);
  s.help_tickets.insert_or_assign(std::string(ticket), expiry);
  return {};
}

void on_cmd(HostState& s, cmd::HelpTicket&& c, const Now& now) {
  c.reply.send(host_help_ticket(s, c.ticket, c.expires_at, now));
}

}  // namespace pontra::host
