#pragma once

// The viewer's trust record: the host keys and alias IDs pinned on first use, the viewer's own identity key, the
// password exchanges that wait for the host's confirmation and the clock of the trusted-device proofs.
//
// The two pin files are JSON objects of strings in the data directory, written whole through write_file_atomic.
// Every change of either file is serialised by one lock; readers read without it and see the old or the new file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/identity.hpp"
#include "crypto/primitives.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::trust {

using PinMap = std::map<std::string, std::string, std::less<>>;

enum class PinFile { keys, aliases };

inline constexpr std::string_view kKeysFile = "host_keys.json";
inline constexpr std::string_view kAliasesFile = "host_aliases.json";
// Pin files are small; anything larger is not one of ours and is not read.
inline constexpr std::size_t kMaxPinFileBytes = 1024 * 1024;
// Pending password exchanges kept at once; a new one beyond this drops the oldest.
inline constexpr std::size_t kMaxPendingPakes = 64;

// The session key of a password exchange that waits for the host's confirmation. The key is wiped when the entry
// goes.
struct PendingPake {
  std::string session;
  crypto::Digest key{};
  PendingPake(std::string s, const crypto::Digest& k) : session(std::move(s)), key(k) {}
  PendingPake(const PendingPake&) = delete;
  PendingPake& operator=(const PendingPake&) = delete;
  ~PendingPake() { crypto::wipe(key.data(), key.size()); }
};

// The outcome of checking a host's signed answer.
struct HostVerdict {
  enum class Kind { ok, legacy, key_changed, bad_signature };
  Kind kind = Kind::legacy;
  bool first = false;              // ok: no key was pinned and the server's key was pinned just now
  std::optional<std::string> key;  // key_changed: the key the server now names
  bool operator==(const HostVerdict&) const = default;

  static HostVerdict ok(bool first) { return HostVerdict{Kind::ok, first, std::nullopt}; }
  static HostVerdict legacy() { return HostVerdict{Kind::legacy, false, std::nullopt}; }
  static HostVerdict key_changed(std::optional<std::string> key) {
    return HostVerdict{Kind::key_changed, false, std::move(key)};
  }
  static HostVerdict bad_signature() { return HostVerdict{Kind::bad_signature, false, std::nullopt}; }
};

class TrustStore {
 public:
  explicit TrustStore(std::filesystem::path data_dir);
  // Moves the files, the key and the maps; only before the store is shared (the state record takes it over).
  TrustStore(TrustStore&& other) noexcept;
  TrustStore& operator=(TrustStore&&) = delete;

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  const std::filesystem::path& path(PinFile file) const noexcept {
    return file == PinFile::keys ? keys_path_ : aliases_path_;
  }

  // The viewer's identity key: loaded or created in the data directory by the first caller, then kept. When that
  // fails, a temporary key that is never written serves until the process ends.
  const crypto::IdentityKey& identity_key();

  // Sets one pin and rewrites its file. A file that reads but is not an object of strings is replaced; a file
  // that exists but cannot be read is left alone and its read error is the answer.
  Result<void> store_pin(PinFile file, std::string_view name, std::string_view value);

  // "same", "changed" or "first" (pinned now; a failed write is ignored).
  std::string_view alias_verdict(std::string_view alias, std::string_view device_id);

  // Checks the host's answer against the pinned key and the server's; pins the server's key on first success.
  HostVerdict verify_host_binding(std::string_view target, std::string_view session, std::string_view answer_sdp,
                                  const json::Value* binding, std::optional<std::string_view> server_key);

  // For a pinned alias its one device ID; otherwise every alias pinned to `target` as a device ID.
  std::vector<std::string> linked_targets(std::string_view target) const;

  // {"sig": ..., "ts": ...} with a time stamp that increases strictly within the process; nothing when the wall
  // clock reads before the epoch.
  std::optional<json::Value> make_trusted_proof(std::string_view token, const util::Clock& clock);

  // Runs the viewer's side of the password exchange (slow: Argon2) and keeps its session key for the host's
  // confirmation. The reply object, or the exchange's error text with nothing kept.
  Result<json::Value> pake_respond(std::string_view password, const json::Value& params, std::string_view session,
                                   std::string_view offer_list, std::string_view answer_list);

  // Takes the session's pending exchange, whatever the outcome, and checks the host's confirmation with it.
  bool check_pake_confirm(std::string_view session, std::string_view confirmation);

  std::size_t pending_count() const;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path keys_path_;
  std::filesystem::path aliases_path_;

  std::mutex key_mu_;  // held while the cell is filled, so later callers wait for the first
  std::optional<crypto::IdentityKey> key_;

  std::mutex pin_mu_;

  mutable std::mutex pending_mu_;
  std::list<PendingPake> pending_;  // oldest first

  std::mutex proof_mu_;
  std::uint64_t last_proof_ts_ = 0;
};

TrustStore open_trust_stores(const std::filesystem::path& data_dir);

// The pinned value of `name`; a name ending in "@pontra" that finds nothing is looked up once more under "@qz".
std::optional<std::string> pin_map_get(const PinMap& map, std::string_view name);

// A pin file's bytes: two-space pretty JSON, members in byte order, "{}" when empty, no final line end.
std::string pin_file_text(const PinMap& map);

// A pin file read for a lookup: absent, unreadable or malformed counts as empty.
PinMap read_pin_map(const std::filesystem::path& path);

}  // namespace pontra::trust
