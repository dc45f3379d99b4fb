#pragma once

// `identity.json`: the device ID the server assigned, the device key presented to the server and the hash of
// the unattended-access password. Read leniently as a whole (any fault means "no record"), written canonically,
// and written only when the content changed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/result.hpp"

namespace pontra::identity {

struct Identity {
  std::optional<std::string> device_id;
  std::string device_key;  // 64 hexadecimal digits, case kept as read
  std::optional<std::string> unattended_password_hash;
  // Older versions stored the password itself; it is read so it can be migrated, and never written.
  std::optional<std::string> unattended_password;

  bool operator==(const Identity&) const = default;
};

// Exactly 64 characters, each a digit or a letter A to F in either case: the form of a device key.
bool is_device_key(std::string_view key) noexcept;

// The record in the file, or nothing when it is missing, unreadable, not one strict JSON object (a key given
// twice, text after it), lacks "device_key", or its device key is not 64 hexadecimal digits.
std::optional<Identity> read_identity_json(const std::filesystem::path& path);

// Pretty-printed with two-space indentation: "device_id" (null when absent), "device_key" and, when present,
// "unattended_password_hash"; no line end after the closing brace. The legacy password is never written.
std::string serialize_identity(const Identity& record);

// Writes `record` unless the file already holds an equal record; true when it wrote. For callers that report a
// failed write themselves.
Result<bool> write_identity_if_changed(const std::filesystem::path& path, const Identity& record);

// The same, logging a failed write as a warning.
void save_identity_json(const std::filesystem::path& path, const Identity& record);

}  // namespace pontra::identity
