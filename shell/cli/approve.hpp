#pragma once

// The administrator's approval of a command-line change: the access settings written as the approved state into
// `access.json`, so the running application does not hold them back for confirmation at the computer.

#include <filesystem>

#include "shell/config/config.hpp"

namespace pontra::cli {

// Without `with_account` the approved account value already in `access.json` is kept (null when there is none);
// with it, the binding now in `account.json` is approved too. Nothing is written when the approved state is
// already equal; a write failure is logged and otherwise ignored.
void approve_access_from_cli(const std::filesystem::path& dir, const config::Config& config, bool with_account);

}  // namespace pontra::cli
