#pragma once

// The access guard's start-up check: security settings changed outside the application (in `config.json`,
// `identity.json` or `account.json`) that weaken protection against the approved `access.json` are set back and
// held in `access-pending.json` until the person at the computer decides on them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/config/config.hpp"

namespace pontra::access_guard {

// A change made outside the application and held for approval at the computer: the settings as they were found,
// and the label keys of the weakened ones in the order of `access_change_labels`.
struct PendingAccessChange {
  config::Access requested;
  std::vector<std::string> labels;
  bool operator==(const PendingAccessChange&) const = default;
};

// Runs once at start, before the host service and any command. `config` is the freshly loaded record; weakened
// settings are set back in it and saved. Without `access_guard` and without `access.json` (a first run, or an
// upgrade from a version without the guard) the state on disk is approved as it is; otherwise the check compares
// with `access.json` (with the defaults when it is missing or unreadable) and then sets `access_guard`. Answers the
// held change: a new one, or one held by an earlier run that still weakens the present state. Never fails.
std::optional<PendingAccessChange> access_guard_check(const std::filesystem::path& dir, config::Config& config);

}  // namespace pontra::access_guard
