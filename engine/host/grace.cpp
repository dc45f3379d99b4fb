#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "engine/util/fs.hpp"

namespace pontra::host {
namespace {

constexpr std::uint64_t kWindowSecs = 120;
constexpr std::uint64_t kRestartWindowSecs = 900;
constexpr std::size_t kMaxGraceBytes = 1024 * 1024;

using namespace std::chrono_literals;

// The farewell of an update: the sessions' byes go out through the signalling client, then the reply follows.
// The pauses let the sessions tell their viewers first and the client write the byes before the program goes.
rt::Awaitable<void> host_updating_task(std::vector<signal::signal_out::Bye> byes,
                                       std::vector<rt::Sender<session::SessionCmd>> sessions,
                                       rt::Sender<signal::SignalOut> signal_tx, Reply<std::uint64_t> reply,
                                       std::uint64_t saved) {
  co_await rt::sleep_for(300ms);
  for (auto& bye : byes) (void)signal_tx.send(std::move(bye));
  co_await rt::sleep_for(200ms);
  sessions.clear();
  reply.send(saved);
}

}  // namespace

void host_grace_save_restart(HostState& s, std::string_view session_id, const Now& now) {
  if (!s.deps.data_dir) return;
  const auto* e = find_session(s, session_id);
  if (!e || e->via_invite || !e->granted) return;
  const std::uint64_t t = unix_now(now);
  const GraceEntry entry{e->from_id,    *e->granted,    saturating_add(t, kRestartWindowSecs),
                         e->device_key, e->owner_basis, t};
  const auto path = *s.deps.data_dir / kRestartGraceFile;
  if (auto written = replace_private(path, grace_json({entry})); !written) {
    log::warn(kLogTarget, "restart: zapis {}: {}", path.string(), written.error().message);
    return;
  }
  log::info(kLogTarget, "restart: {} moze wrocic bez akceptacji przez {} s", e->from_id, kRestartWindowSecs);
  s.restart_grace_saved_at = now.mono;
}

void on_cmd(HostState& s, cmd::PrepareUpdate&& c, const Now& now) {
  for (const auto& [id, e] : s.sessions) host_send_session(e, session::session_cmd::Updating{});

  const std::uint64_t t = unix_now(now);
  std::vector<GraceEntry> entries;
  for (const auto& [id, e] : s.sessions) {
    if (e.via_invite || !e.granted) continue;
    entries.push_back(
        GraceEntry{e.from_id, *e.granted, saturating_add(t, kWindowSecs), e.device_key, e.owner_basis, std::nullopt});
  }
  const auto covered = [&](std::string_view from_id) {
    return std::any_of(entries.begin(), entries.end(), [&](const GraceEntry& g) { return g.from_id == from_id; });
  };
  for (const auto& [from_id, w] : s.reconnect_windows) {
    // A window loaded after a restart has `since` ahead of now; an update keeps at most a full window of it, as
    // the next start refuses an entry that reaches further.
    const auto open_for = std::chrono::seconds(kWindowSecs) - (now.mono - w.since);
    const auto whole = std::min<std::int64_t>(std::chrono::floor<std::chrono::seconds>(open_for).count(),
                                              static_cast<std::int64_t>(kWindowSecs));
    if (whole < 1 || covered(from_id)) continue;
    entries.push_back(GraceEntry{from_id, w.perm, saturating_add(t, static_cast<std::uint64_t>(whole)), w.key,
                                 w.owner_basis, std::nullopt});
  }

  std::uint64_t saved = 0;
  if (auto written = replace_private(c.path, grace_json(entries)); written) {
    saved = entries.size();
    log::info(kLogTarget, "aktualizacja: zapisano {} wpisow ponownego polaczenia", saved);
  } else {
    log::warn(kLogTarget, "aktualizacja: zapis {}: {}", c.path, written.error().message);
  }

  std::vector<signal::signal_out::Bye> byes;
  std::vector<rt::Sender<session::SessionCmd>> leaving;
  auto sessions = std::move(s.sessions);
  s.sessions.clear();
  // The flag spares the computer the lock that the end of the last running session would bring; the lock guard
  // clears it at that end. Without a running session there is no such end, and a flag left set would skip the
  // lock after the next real session instead (the update may still be called off).
  s.updating = std::any_of(sessions.begin(), sessions.end(), [](const auto& kv) { return kv.second.active(); });
  for (auto& [id, e] : sessions) {
    log::info(kLogTarget, "sesja {} ({}): koniec - updating", id, e.from_id);
    host_emit_event(s, event::SessionEnded{id, "updating"});
    byes.push_back(bye_message(id, "updating", e.accepted_at, now.mono));
    leaving.push_back(std::move(e.cmd));
  }
  if (!s.deps.runtime) {
    // Without a runtime to wait on, the farewell goes out at once.
    for (auto& bye : byes) (void)s.signal_tx.send(std::move(bye));
    c.reply.send(saved);
    return;
  }
  (void)s.deps.runtime->spawn(
      host_updating_task(std::move(byes), std::move(leaving), s.signal_tx, std::move(c.reply), saved));
}

void on_cmd(HostState& s, cmd::LoadUpdateGrace&& c, const Now& now) { host_grace_load(s, c.path, now); }

std::uint64_t read_boot_time() {
  auto text = util::read_file_bounded("/proc/stat", 1024 * 1024);
  if (!text) return 0;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.starts_with("btime")) continue;
    std::string_view value = line.substr(5);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::uint64_t t = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
    return ec == std::errc() && end != value.data() ? t : 0;
  }
  return 0;
}

void host_grace_load(HostState& s, const std::filesystem::path& path, const Now& now) {
  auto text = util::read_file_bounded(path, kMaxGraceBytes);
  if (!text) return;
  // Removed before parsing: a window is offered once, and a damaged file does not survive.
  ::unlink(path.c_str());
  auto entries = parse_grace_list(*text);
  if (!entries) return;

  const std::uint64_t t = unix_now(now);
  const std::uint64_t boot = s.deps.boot_time ? s.deps.boot_time() : read_boot_time();
  for (auto& e : *entries) {
    if (t >= e.until) continue;
    if (e.boot_after) {
      const std::uint64_t b = *e.boot_after;
      if (t < b || e.until > saturating_add(b, kRestartWindowSecs) || b >= boot) continue;
    } else if (e.until > saturating_add(t, kWindowSecs)) {
      continue;
    }
    const std::uint64_t remaining = e.until - t;
    log::info(kLogTarget, "po restarcie: {} moze polaczyc sie ponownie bez akceptacji ({} s)", e.from_id, remaining);
    // The window counts 120 s from `since`, so a `since` ahead of now keeps it open for the remaining time.
    const auto open_for = std::chrono::seconds(std::min(remaining, kRestartWindowSecs));
    s.reconnect_windows.insert_or_assign(e.from_id,
                                         ReconnectWindow{std::move(e.key), std::move(e.owner_basis), e.perm,
                                                         now.mono + open_for - std::chrono::seconds(kWindowSecs)});
  }
}

bool grace_file_forget_viewer(const std::filesystem::path& path, std::string_view from_id) {
  auto text = util::read_file_bounded(path, kMaxGraceBytes);
  if (!text) return false;
  auto entries = parse_grace_list(*text);
  if (!entries) return false;
  const bool listed =
      std::any_of(entries->begin(), entries->end(), [&](const GraceEntry& e) { return e.from_id == from_id; });
  if (listed) ::unlink(path.c_str());
  return listed;
}

void host_grace_cancel(HostState& s, std::string_view session_id) {
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end() || !s.deps.data_dir) return;
  if (!grace_file_forget_viewer(*s.deps.data_dir / kRestartGraceFile, it->second.from_id)) return;
  log::info(kLogTarget, "restart: okno powrotu {} skasowane (zakonczone przy komputerze)", it->second.from_id);
  s.restart_grace_saved_at.reset();
}

}  // namespace pontra::host
