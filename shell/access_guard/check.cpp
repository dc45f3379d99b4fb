#include "shell/access_guard/check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "engine/log/log.hpp"
#include "shell/access_guard/files.hpp"
#include "shell/access_guard/weakening.hpp"
#include "shell/config/store.hpp"

namespace pontra::access_guard {
namespace {

constexpr std::string_view kLog = "app";

// Only a file that is certainly not there counts as absent; one that cannot be looked at counts as present.
bool absent(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace

std::optional<PendingAccessChange> access_guard_check(const std::filesystem::path& dir, config::Config& config) {
  const config::Access current = config::access_from_config(config, read_account_json(dir));

  // The disk state is approved unseen only when no approved state exists at all. With `access.json` present, a
  // cleared flag alone does not switch the guard off: the comparison runs as on every start.
  const bool first_run = !config.access_guard;
  if (first_run && absent(dir / kAccessFile)) {
    log::info(kLog, "ustawienia dostępu: pierwsze uruchomienie z ochroną - stan z dysku zatwierdzony");
    remove_pending_access(dir);
    save_approved_access(dir, current);
    config.access_guard = true;
    config::save_config(config, dir);
    return std::nullopt;
  }

  std::optional<config::Access> approved = read_access_json(dir);
  if (!approved) {
    log::warn(kLog, "brak access.json obok ustawień - porównanie z ustawieniami domyślnymi");
    approved = config::access_from_config(config::default_config(), json::Value());
  }
  config.access_guard = true;

  const std::vector<std::string> labels = access_change_labels(*approved, current);
  if (!labels.empty()) {
    log::warn(kLog, "ustawienia dostępu zmienione poza aplikacją ({}) - do potwierdzenia, do tego czasu poprzednie",
              fmt::join(labels, ", "));
    const config::Access reverted = revert_weakening(*approved, current);
    config::apply_access(reverted, config);
    config::save_config(config, dir);
    if (!(reverted.account == current.account)) write_account_json(dir, reverted.account);
    save_approved_access(dir, reverted);
    write_pending_access(dir, current);
    return PendingAccessChange{current, labels};
  }

  if (first_run) config::save_config(config, dir);
  save_approved_access(dir, current);
  std::optional<config::Access> held = read_pending_access(dir);
  if (!held) return std::nullopt;
  std::vector<std::string> still = access_change_labels(current, *held);
  if (!still.empty()) return PendingAccessChange{std::move(*held), std::move(still)};
  remove_pending_access(dir);
  return std::nullopt;
}

}  // namespace pontra::access_guard
