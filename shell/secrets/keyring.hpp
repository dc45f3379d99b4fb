#pragma once

// Named secrets of the pages: kept in the desktop keyring through "secret-tool" when a session bus is known and the
// keyring answers, otherwise in the encrypted secrets file, which a lookup also consults when the keyring has
// nothing. Keyring trouble never reaches the caller; secrets-file failures do, unchanged.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"
#include "shell/secrets/secret_file.hpp"

namespace pontra::secrets {

// The address of one secret.
struct KeyringEntry {
  std::string service;  // the application identifier
  std::string account;  // the secret's name
};

// How "secret-tool" is reached.
struct KeyringAccess {
  std::string program = "secret-tool";
  std::string bus_address;  // empty: no keyring, and no process is started
  std::chrono::milliseconds deadline{1'200};
};
// The program on PATH and this process's DBUS_SESSION_BUS_ADDRESS.
KeyringAccess process_keyring();

struct SecretPlace {
  SecretFiles files;
  KeyringAccess keyring;
};

// The keyring stores only the first 8,192 bytes of a longer value (and still reports success), so values this long
// go to the file.
inline constexpr std::size_t kKeyringValueLimit = 8'192;

// A name of 1 to 64 ASCII letters, digits and "_"; otherwise "err.unknown".
Result<KeyringEntry> keyring_entry(std::string_view scope, std::string_view name);

struct SecretToolOutput {
  bool ok = false;  // exited with status 0
  std::string out;
};
// One run of "secret-tool"; nothing when no bus is known, the program cannot start, misses the deadline or cannot
// be waited for.
std::optional<SecretToolOutput> run_secret_tool(const KeyringAccess& keyring, const std::vector<std::string>& args,
                                                const std::optional<std::string>& secret = std::nullopt);

// The one lock around every read and read-modify-write of the secrets file in this process.
std::mutex& secrets_lock();

// The value, none when the secret exists nowhere, or a secrets-file failure.
Result<std::optional<std::string>> keyring_lookup(const SecretPlace& place, const KeyringEntry& entry);
// Into the keyring (then out of the file), or into the file.
Result<void> keyring_store(const SecretPlace& place, const KeyringEntry& entry, const std::string& value);
// Out of both; success also when the secret existed nowhere.
Result<void> keyring_clear(const SecretPlace& place, const KeyringEntry& entry);

}  // namespace pontra::secrets
