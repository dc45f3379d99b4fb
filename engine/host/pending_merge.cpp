// Stand-ins for functions of the host service whose owners are not merged yet; each is replaced by its owner's.

#include <filesystem>
#include <string>
#include <system_error>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::host {

void host_end_by_user(HostState&, std::string_view, const Now&) {}

// h9: the restart window cancelled at the computer.
namespace {
constexpr std::size_t kGraceFileMax = 1024 * 1024;
}

bool grace_file_forget_viewer(const std::filesystem::path& path, std::string_view from_id) {
  const auto text = util::read_file_bounded(path, kGraceFileMax);
  if (!text) return false;
  const auto parsed = json::parse(*text);
  if (!parsed) return false;
  const auto* entries = parsed->if_array();
  if (!entries) return false;
  bool found = false;
  for (const auto& entry : *entries) {
    const auto* id = entry.find("from_id");
    if (!id || !id->if_string()) return false;
    found |= *id->if_string() == from_id;
  }
  if (!found) return false;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return true;
}

void host_grace_cancel(HostState& s, std::string_view session_id) {
  auto it = s.sessions.find(session_id);
  if (it == s.sessions.end() || !s.deps.data_dir) return;
  const std::string& from_id = it->second.from_id;
  if (!grace_file_forget_viewer(*s.deps.data_dir / "restart-grace.json", from_id)) return;
  log::info(kLogTarget, "restart: okno powrotu {} skasowane (zakonczone przy komputerze)", from_id);
  s.restart_grace_saved_at.reset();
}

}  // namespace pontra::host
