// Stand-ins for functions other parts of the host service define; each is replaced by its owner's definition.

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/account/account_state.hpp"
#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::host {

// h10: admission of a viewer's hello.
void host_on_hello(HostState&, session::to_host::Hello&&, const Now&) {}
// h10: admission of a decided session.
void host_admit(HostState&, std::string_view, session::Perm, bool, const Now&) {}
// h9: the local user's end of a session and the viewer's other running sessions.
void host_end_by_user(HostState&, std::string_view, const Now&) {}
// h10: an unconfirmed session gives its help ticket back.
void host_return_help_ticket(HostState&, std::string_view, const Now&) {}
// h10: the stored session passes.
bool pass_issue(HostState&, std::string_view, std::string_view, session::Perm, std::optional<std::string_view>,
                const Now&) {
  return false;
}
void pass_touch(HostState&, std::string_view, const Now&) {}
void pass_delete(HostState&, std::string_view) {}
// h10: whole seconds of Unix time.
std::uint64_t unix_now(const Now& now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.wall.time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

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

// main (account.cpp): the account binding.
void host_save_account(const HostState& s) {
  if (!s.account_path) return;
  account::save_account_state(*s.account_path,
                              account::AccountState{s.account_pub, s.account_hash, s.attestation, s.logged_out});
}

bool host_account_attest(HostState& s, const signal::OwnerSig& cert, bool adopt, const Now& now) {
  std::optional<std::uint64_t> unix;
  if (now.wall.time_since_epoch().count() >= 0) unix = unix_now(now);
  if (!s.deps.verifiers.host_account) {
    log::warn(kLogTarget, "poswiadczenie konta hosta odrzucone ({})", "brak weryfikatora");
    return false;
  }
  auto facts = s.deps.verifiers.host_account(cert, s.device_id.value_or(std::string()), s.identity_pub, unix);
  if (!facts) {
    log::warn(kLogTarget, "poswiadczenie konta hosta odrzucone ({})", facts.error().message);
    return false;
  }
  if (adopt) {
    if (s.account_hash != facts->account_hash || s.logged_out) {
      log::info(kLogTarget,
                "konto tego komputera (zalogowane w aplikacji) poswiadczone przez serwer - moje urzadzenia bez "
                "akceptacji");
    }
    s.account_hash = facts->account_hash;
    s.logged_out = false;
  } else if (s.logged_out) {
    log::info(kLogTarget, "serwer: komputer przypisany do konta, ale wylogowany tutaj - bez zmian");
    return false;
  } else if (s.account_hash != facts->account_hash) {
    log::warn(kLogTarget,
              "serwer: poswiadczenie konta innego niz zalogowane w aplikacji (albo brak logowania tutaj) - pomijam");
    return false;
  }
  s.attestation = facts->exp;
  host_save_account(s);
  return true;
}

}  // namespace pontra::host
