#pragma once

// The host's binding to a service account: `account.json` in the per-user data directory and its record in the
// host service's memory. Reading never fails (an unreadable file is the empty state); an expiry further ahead
// than seven days and a minute is dropped, since no genuine token lives that long.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/clock.hpp"

namespace pontra::account {

struct AccountState {
  std::optional<std::string> account_pub;    // the account key certificates of the owner's devices are checked with
  std::optional<std::string> account_hash;   // the account this computer belongs to, from an accepted token
  std::optional<std::uint64_t> account_exp;  // that token's expiry, Unix seconds
  bool logged_out = false;                   // the binding is kept but not in force
  bool operator==(const AccountState&) const = default;
};

// Seven days and 60 seconds past the current time.
inline constexpr std::uint64_t kAccountExpiryHorizonSecs = 604'860;

// The file's record: an object whose members may each be missing; null counts as missing for the optional ones;
// unknown members are ignored; a member given twice or of the wrong type makes the whole text unreadable.
std::optional<AccountState> parse_account_state(std::string_view text);

// Compact JSON with the members in the order account_pub, account_hash, account_exp, logged_out, each only when
// set (logged_out only when true). Empty when nothing is set.
std::string serialize_account_state(const AccountState& state);

// The state in the file, or the empty state when it is missing or unreadable. A far-future expiry is dropped with
// a warning; the other fields are kept.
AccountState load_account_state(const std::filesystem::path& path, const util::Clock& clock = util::system_clock());

// Writes the file atomically (0600), or removes it when nothing is set. Failures are logged, not returned: the
// next save writes the whole record again.
void save_account_state(const std::filesystem::path& path, const AccountState& state);

}  // namespace pontra::account
