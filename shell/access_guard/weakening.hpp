#pragma once

// The weakening test between the approved access settings and the current ones, and the revert that keeps every
// current setting except the weakened ones. Pure functions; the settings commands call `access_change_labels` to
// learn whether a change asked for from the pages weakens protection.

#include <optional>
#include <string>
#include <vector>

#include "engine/util/json_value.hpp"
#include "shell/config/config.hpp"

namespace pontra::access_guard {

// The two keys of an `account.json` value the guard compares; each present only when it is a text.
struct AccountFields {
  std::optional<std::string> account_hash;
  std::optional<std::string> account_pub;
  bool operator==(const AccountFields&) const = default;
};

// None for null, a value that is not an object, `logged_out` true, or an object with neither key a text.
std::optional<AccountFields> account_fields(const json::Value& account);

// The label keys of the settings that `current` weakens against `approved`, in the fixed order of the rows:
// "unatt.title", "allow.title", "access.account", "sec.own_devices", "sec.own_files", "sec.cam_unattended",
// "idp.invite_only", "net.upnp", "net.port", "conn.server", "clip.sync", "rec.auto", "privacy.always",
// "privacy.own", "fin.set", "fin.set_own", "net.relay_server", "rec.dir", "idp.hide_id". Empty: nothing weakens.
// `unattended_hosts` has no row.
std::vector<std::string> access_change_labels(const config::Access& approved, const config::Access& current);

// `current` with every weakened setting set back to its approved value ("clip.sync" restores both `clip_sync`
// and `clip_dir`); every other change survives.
config::Access revert_weakening(const config::Access& approved, const config::Access& current);

}  // namespace pontra::access_guard
