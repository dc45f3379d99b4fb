#pragma once

// The settings record of `config.json` and the access-settings record of `access.json` / `access-pending.json`,
// with their JSON forms and the two copies between them.
//
// Both files are read leniently and written strictly: unknown keys are skipped (and dropped at the next save),
// missing keys take the values below, a key given twice or a value of the wrong type or range makes the whole
// text unreadable, and every write holds all keys in the fixed order of the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::config {

// In-class values are the ones a key missing from a stored file takes. `device_key`, `name` and `signal_url`
// are required when reading; `default_config` (load.hpp) fills them for a new installation.
struct Config {
  std::optional<std::string> device_id;
  std::string device_key;  // 64 hexadecimal digits; newly made keys are lower case
  std::string name;
  bool name_pending = false;
  // Argon2id PHC string. Always written as null into config.json: identity.json holds the real copy.
  std::optional<std::string> unattended_password_hash;
  // Older versions stored the password itself; read so it can be hashed, never written.
  std::optional<std::string> unattended_password;
  std::string signal_url;
  bool force_relay = false;
  std::optional<std::uint64_t> force_relay_since;  // Unix seconds
  bool openh264 = true;
  bool scam_warning_seen = false;
  bool autostart = true;
  bool ask_own_devices = false;
  bool mask_passwords = true;
  bool mask_own = false;
  bool finance_protection = true;
  bool finance_own = false;
  bool ask_own_device_files = false;
  bool keep_awake = true;
  bool console = true;
  bool camera_unattended = false;
  bool clip_sync = true;
  std::string clip_dir = "both";
  std::vector<std::string> unattended_hosts;
  bool record_auto = false;
  std::optional<std::string> record_dir;
  std::vector<std::string> unattended_allow;
  bool invite_only = false;
  bool hide_id = false;
  bool upnp = false;
  std::uint16_t direct_port = 0;
  std::string relay;
  std::uint32_t idle_minutes = 30;
  bool lock_on_end = false;
  bool session_frame = true;
  bool access_guard = false;

  // Not stored. Set by `load_config` when `identity.json` or the device key of `config.json` exists but cannot be
  // read: `device_key` is then a key for this run only, and neither file is written while it is set, so the real
  // identity is still there to be repaired.
  bool temporary_key = false;

  bool operator==(const Config&) const = default;
};

// Every key is optional when reading; the in-class values are those of a missing key (every flag off).
struct Access {
  std::optional<std::string> password;  // the password hash, never the password
  std::vector<std::string> allow;
  bool ask_own_devices = false;
  bool ask_own_device_files = false;
  bool camera_unattended = false;
  bool invite_only = false;
  bool upnp = false;
  std::uint16_t direct_port = 0;
  std::string signal_url;
  bool clip_sync = false;
  std::string clip_dir;
  bool record_auto = false;
  bool mask_passwords = false;
  bool mask_own = false;
  bool finance_protection = false;
  bool finance_own = false;
  std::string relay;
  std::optional<std::string> record_dir;
  bool hide_id = false;
  std::vector<std::string> unattended_hosts;
  // The assignment of this computer to an account as the access guard records it: any JSON value, null for none.
  json::Value account;

  bool operator==(const Access&) const = default;
};

// The 35 stored keys in their fixed order; `unattended_password` is never written. Pretty: two-space indentation,
// no line break after the closing brace. Compact: no white space at all (for comparing two records).
std::string config_to_pretty_json(const Config& config);
std::string config_to_compact_json(const Config& config);
// One JSON object, optionally surrounded by white space. The error names the first problem met. The device key
// is not checked here: the loader decides what a malformed one means.
Result<Config> config_from_json(std::string_view text);

// The 21 keys in their fixed order, pretty-printed; `account` is written with its object keys sorted.
std::string access_to_json(const Access& access);
Result<Access> access_from_json(std::string_view text);

// The access settings of `config` with the given account assignment.
Access access_from_config(const Config& config, json::Value account);
// The clipboard directions the settings allow: none while `clip_sync` is off; otherwise "to_remote" sends only,
// "to_me" receives only and any other `clip_dir` both.
struct ClipDirections {
  bool send = false;
  bool receive = false;
  bool operator==(const ClipDirections&) const = default;
};
ClipDirections clip_dir_check(const Config& config);

// Copies the twenty mirrored settings of `access` into `config`, whole; `account` stays aside.
void apply_access(const Access& access, Config& config);

}  // namespace pontra::config
