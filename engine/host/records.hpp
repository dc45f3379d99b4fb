#pragma once

// The records of the host's list files, as the host service holds them in memory, with their strict readers and
// their writers.
//
// Reading rules shared by every record: an object with members in any order; members a record does not know are
// skipped; a member given twice, a missing required member, a wrong type, a negative or fractional integer makes
// the record invalid, and one invalid record makes the whole file invalid. The callers treat an unreadable or
// invalid file as an empty list.
//
// Every file is written through a private temporary file renamed over the target (0600 in a 0700 folder), or, for
// the reconnect-window files, created anew with mode 0600.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/perm.hpp"
#include "engine/util/bad_copy.hpp"
#include "engine/util/result.hpp"

namespace pontra::host {

// An invitation created on this computer (one element of `invites.json`).
struct LocalInvite {
  std::string invite_id;
  session::Permissions perm;
  std::optional<std::uint64_t> session_limit_secs;  // none: no limit
  bool require_accept = false;
  std::optional<std::uint64_t> expires_at;  // Unix seconds; none: never expires (a file without it reads 0)
  bool unattended = false;
  bool require_pin = true;
  std::optional<std::string> viewer_key;  // a guest device key pinned to the invitation
  std::uint64_t created_at = 0;
  bool operator==(const LocalInvite&) const = default;
};

// A remembered viewer device (one element of `trusted-operators.json`).
struct Trusted {
  std::string from_id;
  std::string name;
  std::optional<std::string> alias;
  session::Perm perm;
  std::uint64_t since = 0;
  std::optional<std::string> pub_key;
  std::optional<std::string> invite_id;
  std::optional<std::uint64_t> expires_at;
  bool full_control = false;
  bool operator==(const Trusted&) const = default;
};

// The remembered devices, keyed by "invite:<invite_id>" for a record made through an invitation, else by from_id.
struct TrustedStore {
  std::optional<std::filesystem::path> path;
  std::map<std::string, Trusted, std::less<>> entries;
  // Set when the file at `path` could not be read; while it is left in place, nothing is saved over it.
  std::optional<util::UnreadableFile> unreadable;
};

// A session pass (one member value of `session-passes.json`, under the viewer's device ID).
struct Pass {
  std::string key;  // the viewer device key recorded for the session
  session::Permissions perm;
  std::uint64_t last = 0;  // Unix seconds of the last store
  std::optional<std::string> owner_basis;
  bool operator==(const Pass&) const = default;
};
using PassMap = std::map<std::string, Pass, std::less<>>;

// A reconnect window as stored in `restart-grace.json` (with `boot_after`) or `update-grace.json` (without).
struct GraceEntry {
  std::string from_id;
  session::Perm perm;
  std::uint64_t until = 0;  // Unix seconds
  std::optional<std::string> key;
  std::optional<std::string> owner_basis;
  std::optional<std::uint64_t> boot_after;  // Unix seconds of the save; the window counts only after a later boot
  bool operator==(const GraceEntry&) const = default;
};

// The banking-protection settings file; every member has a default, so "{}" is valid.
struct PrivacyStore {
  bool finance_on = true;
  bool finance_own = false;
  bool mask_own = false;
  std::optional<std::array<std::string, 3>> finance_list;  // the last accepted signed list, as received
  bool operator==(const PrivacyStore&) const = default;
};

inline constexpr std::string_view kInvitesFile = "invites.json";
inline constexpr std::string_view kTrustedFile = "trusted-operators.json";
inline constexpr std::string_view kPassesFile = "session-passes.json";
inline constexpr std::string_view kRestartGraceFile = "restart-grace.json";
inline constexpr std::string_view kUpdateGraceFile = "update-grace.json";
inline constexpr std::string_view kProtectedAccountsFile = "protected-accts.json";
inline constexpr std::size_t kMaxProtectedAccounts = 256;

// Readers of a file's text. A list file is one JSON array (white space around it allowed, nothing else).
Result<std::vector<LocalInvite>> parse_invites(std::string_view text);
Result<std::vector<Trusted>> parse_trusted_list(std::string_view text);
Result<std::vector<GraceEntry>> parse_grace_list(std::string_view text);
Result<std::vector<std::string>> parse_protected_accounts(std::string_view text);
Result<PassMap> parse_pass_map(std::string_view text);
Result<PrivacyStore> parse_privacy_store(std::string_view text);

// The same readers on a file: a failure also when the file cannot be read or is implausibly large.
// `T` is LocalInvite, Trusted, GraceEntry or std::string (protected accounts).
template <class T>
Result<std::vector<T>> read_record_list(const std::filesystem::path& path);
Result<PassMap> read_pass_map(const std::filesystem::path& path);
Result<PrivacyStore> read_privacy_store(const std::filesystem::path& path);

// The texts of the files: compact, except the remembered devices, which are pretty and sorted by from_id in byte
// order.
std::string invites_json(const std::vector<LocalInvite>& list);
std::string trusted_json(std::vector<Trusted> list);
std::string grace_json(const std::vector<GraceEntry>& list);
std::string protected_accounts_json(const std::vector<std::string>& list);
std::string pass_map_json(const PassMap& passes);
std::string privacy_store_json(const PrivacyStore& store);

// Replaces the file through a private temporary file renamed over it; the parent folder is made 0700. A failure
// leaves the target as it was.
Result<void> replace_private(const std::filesystem::path& path, std::string_view bytes);
// The writer of the list files that hold no key material (invitations, session passes, protected accounts, the
// banking-protection settings): the same crash-safe private replacement, so that a crash never leaves half a list
// and no other user reads the grants.
Result<void> write_plain(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pontra::host
