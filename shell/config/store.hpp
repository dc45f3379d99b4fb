#pragma once

// Loading, defaults and saving of the settings in the per-user data directory: `config.json` and the copy of the
// device identity in `identity.json`, which wins over the one in `config.json`.

#include <filesystem>
#include <string_view>

#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"
#include "shell/config/config.hpp"

namespace pontra::config {

// The per-user data directory of the application `identifier`, the same for the desktop start and the command
// line: XDG_DATA_HOME when it is an absolute path, else ~/.local/share (HOME, or the account's home in the
// password database when HOME is unset or empty). Fails only when no home is known.
Result<std::filesystem::path> resolve_data_dir(std::string_view identifier);

// A new installation: a fresh random device key (lower-case hex), the name "Pontra", the primary signalling
// address and the in-class values of `Config` everywhere else.
Config default_config();

// Never fails: a missing or unreadable `config.json` (or one whose device key is malformed) gives the defaults,
// and the identity of a valid `identity.json` survives that. The record is repaired (relay-only switch expired
// after 24 hours by `clock`, an address without TLS rewritten, a legacy plain password hashed) and written back
// before it is returned, so the files are always in the current form after a load. Blocking file work.
//
// Nothing unreadable is lost: a `config.json` or `identity.json` that exists but cannot be read is first moved
// aside as "<file>.bad-<unix seconds by clock>" (0600, the newest three kept, a warning naming it). And no new
// device key is made while a key may only be unreadable: when neither file gives one but either exists, the
// record holds the defaults with a key for this run only (`temporary_key`), nothing is moved or written, and a
// warning says so.
Config load_config(const std::filesystem::path& dir, const util::Clock& clock = util::system_clock());

// Writes `identity.json` when it differs (its writer logs a failure) and `config.json` with the password hash as
// null; a failed `config.json` is logged as a warning and otherwise ignored. Writes nothing for a record with a
// temporary key.
void save_config(const Config& config, const std::filesystem::path& dir);

// The failure `save_config_for_cli` gives for a record with a temporary key.
inline constexpr std::string_view kTemporaryKeyError =
    "tozsamosc urzadzenia nieczytelna - ustawienia nie sa zapisywane do naprawy identity.json / config.json";

// The same writes for the command line, which must report failures: the first write error is returned, and a
// failed `identity.json` leaves `config.json` untouched. A record with a temporary key writes nothing and fails.
Result<void> save_config_for_cli(const Config& config, const std::filesystem::path& dir);

}  // namespace pontra::config
