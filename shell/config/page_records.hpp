#pragma once

// Readers of the structured arguments the pages send with native commands: the settings patch, the permission
// set of a consent answer, an invitation to store, a signed envelope, relay servers and file-transfer entries.
//
// Shared rules: the argument is a JSON object (arrays are refused); keys the record does not know are skipped;
// a wrong JSON type, or a number that does not fit its field (negative, fractional, written with a decimal point
// or an exponent, too large), makes the whole argument unreadable and the command fails before its body runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/perm.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"
#include "shell/config/config.hpp"

namespace pontra::config {

// The settings command's argument. Every key is optional; missing and null both mean "unchanged".
struct ConfigPatch {
  std::optional<std::string> name;
  std::optional<std::string> signal_url;
  std::optional<bool> force_relay;
  std::optional<bool> ask_own_devices;
  std::optional<bool> mask_passwords;
  std::optional<bool> mask_own;
  std::optional<bool> finance_protection;
  std::optional<bool> finance_own;
  std::optional<bool> ask_own_device_files;
  std::optional<bool> openh264;
  std::optional<bool> record_auto;
  std::optional<bool> keep_awake;
  std::optional<bool> console;
  std::optional<bool> camera_unattended;
  std::optional<bool> clip_sync;
  std::optional<std::string> clip_dir;
  std::optional<std::uint32_t> idle_minutes;
  std::optional<bool> lock_on_end;
  std::optional<bool> session_frame;
  std::optional<bool> invite_only;
  std::optional<bool> hide_id;
  std::optional<bool> upnp;
  std::optional<std::uint16_t> direct_port;
  std::optional<std::string> relay;

  bool operator==(const ConfigPatch&) const = default;
};

Result<ConfigPatch> read_config_patch(const json::Value& v);
// Copies the present values into `config`; nothing is checked here (the settings command checks `signal_url`).
void apply_config_patch(const ConfigPatch& patch, Config& config);

// The permissions chosen in a consent window: `input` and `clipboard` required, `diag` on when missing, every
// other flag off when missing; null is refused for all eleven.
Result<session::Perm> read_consent_perm(const json::Value& v);

// An invitation created on this host, as the page hands it over for storing.
struct LocalInvite {
  std::string invite_id;
  session::Permissions perm;
  std::optional<std::uint64_t> session_limit_secs;  // missing or null: no limit
  bool require_accept = false;
  // Missing gives 0; an explicit null means the invitation never expires.
  std::optional<std::uint64_t> expires_at = 0;
  bool unattended = false;
  bool require_pin = true;
  std::optional<std::string> viewer_key;
  std::uint64_t created_at = 0;

  bool operator==(const LocalInvite&) const = default;
};

// `invite_id`, `perm` and `require_accept` are required; `perm` needs its first eight flags, the last three are
// off when missing.
Result<LocalInvite> read_local_invite(const json::Value& v);

// A server-signed envelope: both texts required.
struct OwnerSig {
  std::string payload;
  std::string sig;

  bool operator==(const OwnerSig&) const = default;
};
Result<OwnerSig> read_owner_sig(const json::Value& v);

// One relay server of the relay-ping command: `id` required, `name` and `urls` empty when missing.
struct RelayInfo {
  std::string id;
  std::string name;
  std::vector<std::string> urls;

  bool operator==(const RelayInfo&) const = default;
};
Result<RelayInfo> read_relay_info(const json::Value& v);
Result<std::vector<RelayInfo>> read_relay_list(const json::Value& v);

// One entry of an incoming file list: the file-manager `Item` and the clipboard-file `OfferItem` are read alike.
// Values are not judged here: any text is a path, any unsigned 64-bit value an index or a size.
struct TransferItem {
  std::uint64_t i = 0;
  std::string path;
  std::uint64_t size = 0;
  bool dir = false;

  bool operator==(const TransferItem&) const = default;
};
using Item = TransferItem;
using OfferItem = TransferItem;

// The `files` argument: an array, possibly empty, read in order; one unreadable element refuses the whole list.
Result<std::vector<TransferItem>> read_transfer_items(const json::Value& v);

}  // namespace pontra::config
