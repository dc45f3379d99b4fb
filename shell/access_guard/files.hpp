#pragma once

// The guard's files in the per-user data directory, one reader and writer each for the application and the
// command line: `access.json` (the approved access settings), `access-pending.json` (a change held for approval)
// and `account.json` read as a generic value. Every write goes through `write_file_atomic` (0600: the records hold
// the unattended password hash); every read is bounded at 4 MiB. Failures are logged under "app" and otherwise
// ignored.

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/util/json_value.hpp"
#include "shell/config/config.hpp"

namespace pontra::access_guard {

inline constexpr std::string_view kAccessFile = "access.json";
inline constexpr std::string_view kPendingFile = "access-pending.json";
inline constexpr std::string_view kAccountFile = "account.json";

// The record of `access.json` / `access-pending.json`; none when the file is missing or unreadable (invalid
// JSON, a key given twice, a value of the wrong type).
std::optional<config::Access> read_access_json(const std::filesystem::path& dir);
std::optional<config::Access> read_pending_access(const std::filesystem::path& dir);
// Writes the held record; a failure is logged.
void write_pending_access(const std::filesystem::path& dir, const config::Access& access);
// Removes `access-pending.json`; every failure is ignored.
void remove_pending_access(const std::filesystem::path& dir);

// The content of `account.json` as a JSON value with its object keys sorted (so two readings of the same binding
// compare equal whatever order the file gives); null when it cannot be read or is not valid JSON.
json::Value read_account_json(const std::filesystem::path& dir);
// Null removes the file ("file not found" is no failure); any other value is written as compact JSON.
void write_account_json(const std::filesystem::path& dir, const json::Value& account);

// Writes `access` to `access.json` unless the file already holds an equal record.
void save_approved_access(const std::filesystem::path& dir, const config::Access& access);
// Approves the settings of `config` with the account value already approved (null when `access.json` is missing
// or unreadable): a settings change in the application never approves an `account.json` changed behind its back.
// The `ApproveAccess` step of `config::persist_settings`.
void save_access_settings(const std::filesystem::path& dir, const config::Config& config);
// The administrator's approval of a command-line change: `save_access_settings`, or with `with_account` the
// settings together with the binding now in `account.json`.
void approve_access_from_cli(const std::filesystem::path& dir, const config::Config& config, bool with_account);

}  // namespace pontra::access_guard
