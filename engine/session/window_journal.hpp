#pragma once

// The journal of the host's foreground window during a session, and the test whether banking protection needs
// the real screen now.

#include <map>
#include <string>
#include <vector>

#include "engine/platform/platform.hpp"
#include "engine/session/shared.hpp"

namespace pontra::session {

// Reads the foreground window and writes a "window" entry when it differs from the last one seen; a sensitive
// window's title is withheld. Blocks on the platform: run it on the blocking pool.
void journal_active_window(SessionShared& s, platform::Platform& platform);

// True when `flag` or any of `flags` is set, or a label or a key begins with "finance:".
bool finance_guard_active(bool flag, const std::vector<bool>& flags, const std::vector<std::string>& labels,
                          const std::map<std::string, bool, std::less<>>& keyed);

}  // namespace pontra::session
