#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/util/fs.hpp"

namespace pontra::host {
namespace {

constexpr std::uint64_t kWindowSecs = 120;
constexpr std::uint64_t kRestartWindowSecs = 900;
constexpr std::size_t kMaxGraceBytes = 1024 * 1024;

}  // namespace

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
