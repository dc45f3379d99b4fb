#pragma once

// The encrypted secrets file: the pages' named secrets on disk, sealed with keys bound to this machine and user,
// and the one-time takeover of the plain secrets file of older versions.
//
// Layout of "secrets-<scope>.bin": "KRVV1", a 24-byte nonce, the compact JSON store XOR an HMAC keystream, and an
// HMAC-SHA256 tag over everything before it. The keys come from the 32 bytes of ".vault-<scope>.key", the
// effective user ID and the machine ID. Callers serialise access (see keyring.hpp's lock).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/primitives.hpp"
#include "engine/util/result.hpp"

namespace pontra::secrets {

// Secret names to values.
using Store = std::map<std::string, std::string, std::less<>>;
using Nonce = std::array<std::uint8_t, 24>;

inline constexpr std::string_view kMagic = "KRVV1";
inline constexpr std::size_t kHeaderSize = 5 + 24;
inline constexpr std::size_t kTagSize = 32;
inline constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;
inline constexpr std::size_t kWipeBytes = 1024 * 1024;

// What ties the file to this machine and user.
struct Binding {
  std::filesystem::path machine_id = "/etc/machine-id";
  uid_t uid = 0;
};
// The machine ID file and the effective user ID of this process.
Binding process_binding();

// Where the files of one scope live.
struct SecretFiles {
  std::filesystem::path dir;  // the data directory; empty when none resolves
  std::string scope;          // the application identifier
  Binding binding;
};

// The data directory, or "brak HOME".
Result<std::filesystem::path> app_data_dir(const SecretFiles& files);
Result<std::filesystem::path> secrets_file_path(const SecretFiles& files);
Result<std::filesystem::path> vault_key_path(const SecretFiles& files);
Result<std::filesystem::path> legacy_file_path(const SecretFiles& files);

// The user ID as 4 bytes little-endian, then the machine ID file exactly as read (the 4 bytes alone when it
// cannot be read).
crypto::Bytes machine_binding(const Binding& binding);

struct SecretKeys {
  crypto::Digest enc{};
  crypto::Digest mac{};
  SecretKeys() = default;
  SecretKeys(const SecretKeys&) = delete;
  SecretKeys& operator=(const SecretKeys&) = delete;
  ~SecretKeys();
};
// The per-file encryption and MAC keys from the bound key, the scope and the nonce.
void derive_secret_keys(const crypto::Digest& bound, std::string_view scope, const Nonce& nonce, SecretKeys& out);

// The bound key. A new vault key is drawn only when the key file is absent or not 32 bytes long; a key file that
// exists but cannot be read is an error, since replacing it would lose every secret.
Result<crypto::Digest> load_or_create_vault_key(const SecretFiles& files);

// The compact JSON form with keys in ascending byte order, and its reader (an object of strings).
std::string store_json(const Store& store);
Result<Store> parse_store(std::string_view text);

// The whole file for `plain` under `nonce`; and the store in a file's bytes.
std::string seal_store(const crypto::Digest& bound, std::string_view scope, const Nonce& nonce, std::string_view plain);
Result<Store> open_store(const crypto::Digest& bound, std::string_view scope, std::string_view file);

// The store. Only an absent secrets file counts as empty, and only then is a legacy plain file migrated; every
// other read failure is answered, so that no later write replaces an intact file.
Result<Store> read_secrets_file(const SecretFiles& files);
// Seals the store under a fresh nonce and replaces the file atomically.
Result<void> write_secrets_file(const SecretFiles& files, const Store& store);

// Zeroes the first MiB of a file, flushes it and removes it; best effort.
void wipe_file(const std::filesystem::path& path);

}  // namespace pontra::secrets
