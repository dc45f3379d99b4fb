#include "shell/config/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "crypto/password.hpp"
#include "crypto/primitives.hpp"
#include "engine/identity/identity_record.hpp"
#include "engine/log/log.hpp"
#include "engine/util/bad_copy.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/text.hpp"
#include "shell/config/signal_url.hpp"

namespace pontra::config {
namespace {

constexpr std::string_view kTarget = "app";
constexpr const char* kConfigFile = "config.json";
constexpr const char* kIdentityFile = "identity.json";
// A real config.json is a few kilobytes; anything larger is not ours and is not read whole.
constexpr std::size_t kMaxFile = 1024 * 1024;
constexpr std::uint64_t kForceRelayLifetime = 86'400;

// True when something is at `path` whose content counts: anything but a missing entry or a folder. A folder in
// place of a settings file holds no settings and no key; a file that exists but cannot be read may hold both.
bool file_present(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return !S_ISDIR(st.st_mode);
}

// Moves an unreadable settings file aside before anything is written over it.
void move_aside(const std::filesystem::path& dir, std::string_view file, const util::Clock& clock) {
  auto moved = util::move_aside_bad_copy(dir, file, util::unix_seconds(clock.wall()));
  if (moved) {
    log::warn(kTarget, "{} nieczytelny - przeniesiony do {}", file, moved->string());
  } else {
    log::warn(kTarget, "{} nieczytelny i nie dał się przenieść: {}", file, moved.error().message);
  }
}

// One key for the whole run, so a settings reload does not change it again.
const std::string& temporary_device_key() {
  static const std::string key = [] {
    auto bytes = crypto::random_bytes(32);
    if (!bytes) std::terminate();  // as in default_config: no key can be trusted without a random source
    return crypto::hex_encode(*bytes);
  }();
  return key;
}

std::optional<Config> read_config_file(const std::filesystem::path& path) {
  auto text = util::read_file_bounded(path, kMaxFile);
  if (!text) return std::nullopt;
  auto config = config_from_json(*text);
  if (!config || !identity::is_device_key(config->device_key)) return std::nullopt;
  return std::move(*config);
}

identity::Identity identity_of(const Config& config) {
  return identity::Identity{config.device_id, config.device_key, config.unattended_password_hash, std::nullopt};
}

std::string stored_form(const Config& config) {
  Config copy = config;
  copy.unattended_password_hash.reset();
  return config_to_pretty_json(copy);
}

void expire_force_relay(Config& config, const util::Clock& clock) {
  if (!config.force_relay) return;
  const long long now = util::unix_seconds(clock.wall());
  // A clock before the epoch cannot be trusted to measure the 24 hours; the setting stays.
  if (now < 0) return;
  const auto now_u = static_cast<std::uint64_t>(now);
  const bool expired = !config.force_relay_since ||
                       (now_u > *config.force_relay_since && now_u - *config.force_relay_since > kForceRelayLifetime);
  if (!expired) return;
  config.force_relay = false;
  config.force_relay_since.reset();
  log::info(kTarget, "tylko przez serwer: wyłączone (minęło 24 h albo brak daty włączenia)");
}

void repair_signal_url(Config& config) {
  const std::string primary = primary_signal_url();
  if (config.signal_url == fallback_signal_url()) config.signal_url = primary;
  if (is_wss_url(config.signal_url)) return;

  const std::string_view trimmed = util::trim(config.signal_url);
  std::string candidate = primary;
  if (util::starts_with_ascii_ci(trimmed, "ws://")) {
    candidate = "wss://" + std::string(trimmed.substr(5));
    // "ws://" with no host (or only a path) would become an address the check itself refuses.
    if (!is_wss_url(candidate)) candidate = primary;
  }
  if (candidate == config.signal_url) return;
  log::warn(kTarget, "adres serwera bez TLS zamieniony na wss://");
  config.signal_url = std::move(candidate);
}

void migrate_legacy_password(Config& config) {
  std::optional<std::string> plain = std::exchange(config.unattended_password, std::nullopt);
  if (!plain || plain->empty() || config.unattended_password_hash) return;
  auto hash = crypto::hash_password(*plain);
  // Never keep the plain text: a failed hash leaves an empty one, which no password matches.
  config.unattended_password_hash = hash ? std::move(*hash) : std::string();
  crypto::wipe(plain->data(), plain->size());
}

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> resolve_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (auto home = home_dir()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return fail("no per-user data directory: HOME is not known");
  }
  return base / std::filesystem::path(std::string(identifier));
}

Config default_config() {
  auto key = crypto::random_bytes(32);
  // Without a secure random source no key, session or password can be trusted; there is no safe fallback.
  if (!key) std::terminate();
  Config config;
  config.device_key = crypto::hex_encode(*key);
  config.name = "Pontra";
  config.signal_url = primary_signal_url();
  return config;
}

Config load_config(const std::filesystem::path& dir, const util::Clock& clock) {
  const bool config_present = file_present(dir / kConfigFile);
  const bool identity_present = file_present(dir / kIdentityFile);
  std::optional<Config> stored = config_present ? read_config_file(dir / kConfigFile) : std::nullopt;
  const std::optional<identity::Identity> id =
      identity_present ? identity::read_identity_json(dir / kIdentityFile) : std::nullopt;
  const bool config_bad = config_present && !stored;
  const bool identity_bad = identity_present && !id;

  // A new key would cost this computer its identity for good (every viewer's pin breaks) while the real one may
  // only be unreadable: run with a key that is never written, and leave both files for repair.
  if (!id && !stored && (config_bad || identity_bad)) {
    Config config = default_config();
    config.device_key = temporary_device_key();
    config.temporary_key = true;
    log::warn(kTarget,
              "tożsamość urządzenia nieczytelna ({}): tymczasowy klucz do końca działania, ustawienia nie będą "
              "zapisywane do naprawy pliku",
              identity_bad ? kIdentityFile : kConfigFile);
    return config;
  }
  if (config_bad) move_aside(dir, kConfigFile, clock);
  if (identity_bad) move_aside(dir, kIdentityFile, clock);
  Config config = stored ? std::move(*stored) : default_config();

  if (id) {
    config.device_id = id->device_id;
    config.device_key = id->device_key;
    if (id->unattended_password_hash) config.unattended_password_hash = id->unattended_password_hash;
    if (id->unattended_password) config.unattended_password = id->unattended_password;
  }
  expire_force_relay(config, clock);
  repair_signal_url(config);
  migrate_legacy_password(config);

  save_config(config, dir);
  return config;
}

void save_config(const Config& config, const std::filesystem::path& dir) {
  if (config.temporary_key) return;
  identity::save_identity_json(dir / kIdentityFile, identity_of(config));
  if (auto written = util::write_file_atomic(dir / kConfigFile, stored_form(config)); !written) {
    log::warn(kTarget, "zapis config.json: {}", written.error().message);
  }
}

Result<void> save_config_for_cli(const Config& config, const std::filesystem::path& dir) {
  if (config.temporary_key) return fail(std::string(kTemporaryKeyError));
  if (auto id = identity::write_identity_if_changed(dir / kIdentityFile, identity_of(config)); !id) {
    return fail(std::move(id).error());
  }
  return util::write_file_atomic(dir / kConfigFile, stored_form(config));
}

}  // namespace pontra::config
