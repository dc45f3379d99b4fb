// The commands of the person at the computer: revealing a banking site, the shell's protected screens, masking
// and listing windows, the session journal, the log tail, this computer's sound for viewers and recent remote
// input. What reads files or asks the platform runs on a worker that owns copies of what it needs and its reply.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/host/allow_list.hpp"
#include "engine/host/handlers.hpp"
#include "engine/journal/reader.hpp"
#include "engine/log/log.hpp"
#include "engine/log/logfile.hpp"

namespace pontra::host {
namespace {

namespace sc = session::session_cmd;

// Revealing a banking site is refused this soon after remote input: the viewer could have clicked it.
constexpr std::chrono::milliseconds kRevealAfterInput{3000};

std::chrono::milliseconds window_of(std::uint64_t ms) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, most)));
}

json::Value error_object(std::string_view text) {
  json::Value v = json::Value::object();
  v.add("error", text);
  return v;
}

}  // namespace

void on_cmd(HostState& s, cmd::RecentRemoteInput&& c, const Now&) {
  c.reply.send(remote_input_within(*s.cells.last_remote_input, window_of(c.window_ms), *s.deps.clock));
}

void on_cmd(HostState& s, cmd::SetHostAudio&& c, const Now&) {
  s.host_audio = c.on;
  host_put_setting(s, "audio", c.on);
  log::info(kLogTarget, "dzwiek tego komputera dla podgladow: {}", c.on ? "dozwolony" : "wylaczony");
  for (const auto& kv : s.sessions) host_send_session(kv.second, sc::HostAudio{c.on});
}

void on_cmd(HostState& s, cmd::LogTail&& c, const Now&) {
  auto dir = s.deps.log_dir ? s.deps.log_dir : log::log_directory();
  host_start_worker("koncowka logu", [dir = std::move(dir), max = c.max_bytes, reply = std::move(c.reply)]() mutable {
    std::vector<LogPart> parts;
    if (dir) {
      const auto budget = static_cast<std::size_t>(std::min<std::uint64_t>(max, SIZE_MAX));
      for (auto& tail : log::read_log_tail_in(*dir, budget)) parts.push_back({std::move(tail.label), std::move(tail.text)});
    }
    reply.send(std::move(parts));
  });
}

void on_cmd(HostState& s, cmd::FinanceShow&& c, const Now&) {
  if (remote_input_within(*s.cells.last_remote_input, kRevealAfterInput, *s.deps.clock)) {
    log::warn(kLogTarget, "ochrona bankowa: odsloniecie {} odrzucone - przed chwila bylo zdalne wejscie", c.site);
    return;
  }
  if (!s.finance_active ||
      std::find(s.revealed_sites.begin(), s.revealed_sites.end(), c.site) != s.revealed_sites.end())
    return;
  log::info(kLogTarget, "ochrona bankowa: {} odslonieta lokalnie do konca sesji", c.site);
  for (const auto& kv : s.sessions) {
    const SessionEntry& e = kv.second;
    if (e.active() && (e.finance_applied == true || e.guest)) host_send_session(e, sc::FinanceShown{c.site});
  }
  s.revealed_sites.push_back(std::move(c.site));
  host_apply_privacy(s);
}

void on_cmd(HostState& s, cmd::GuardState&& c, const Now&) {
  if (s.deps.platform.screen_guard_set) s.deps.platform.screen_guard_set(c.on);
}

void on_cmd(HostState& s, cmd::MaskWindow&& c, const Now&) {
  auto& masked = s.masked_windows;
  masked.erase(std::remove(masked.begin(), masked.end(), c.window), masked.end());
  if (c.on) masked.push_back(c.window);
  host_apply_privacy(s);
  std::vector<rt::Sender<session::SessionCmd>> active;
  for (const auto& kv : s.sessions) {
    if (!kv.second.active()) continue;
    host_send_session(kv.second, sc::MasksChanged{});
    active.push_back(kv.second.cmd);
  }
  if (active.empty()) return;
  // The journal notes which application was masked by hand; finding it asks the platform, so a worker does it.
  host_start_worker("zaslanianie okna",
                    [list = s.deps.platform.window_list, senders = std::move(active), id = c.window, on = c.on] {
                      std::string app;
                      if (list) {
                        for (auto& w : list()) {
                          if (w.id != id) continue;
                          app = std::move(w.app);
                          break;
                        }
                      }
                      for (const auto& tx : senders) {
                        json::Value data = json::Value::object();
                        data.add("app", app);
                        data.add("on", on);
                        (void)tx.send(sc::Event{"privacy_manual", std::move(data)});
                      }
                    });
}

void on_cmd(HostState& s, cmd::ListWindows&& c, const Now&) {
  host_start_worker("lista okien", [list = s.deps.platform.window_list, reply = std::move(c.reply)]() mutable {
    std::vector<ShareableWindow> windows;
    if (list) {
      for (auto& w : list()) windows.push_back({w.id, std::move(w.app), std::move(w.title), w.masked});
    }
    reply.send(std::move(windows));
  });
}

void on_cmd(HostState& s, cmd::SetJournalDir&& c, const Now&) { s.journal_dir = std::filesystem::path(c.path); }

void on_cmd(HostState& s, cmd::JournalList&& c, const Now&) {
  host_start_worker("lista dziennikow", [dir = s.journal_dir, reply = std::move(c.reply)]() mutable {
    json::Value files = json::Value::array();
    if (dir) {
      for (auto& item : journal::journal_files_list(*dir)) files.push(std::move(item));
    }
    reply.send(std::move(files));
  });
}

// The name goes to the journal's reader unchanged: it refuses any name that is not one of its files.
void on_cmd(HostState& s, cmd::JournalRead&& c, const Now&) {
  host_start_worker("odczyt dziennika", [dir = s.journal_dir, file = std::move(c.file), offset = c.offset,
                                         reply = std::move(c.reply)]() mutable {
    if (!dir) {
      reply.send(error_object(journal::kNotFound));
      return;
    }
    auto page = journal::journal_read_page(*dir, file, offset, journal::kHostPageBudget);
    reply.send(page ? std::move(*page) : error_object(page.error().message));
  });
}

}  // namespace pontra::host
