#pragma once

// Unattended access from the pages: the password and the allow list. A viewer steering this computer's input may
// narrow access (clear the password, shorten the list) only while every session has full settings control, and
// never widen it; an accepted change goes into the settings, onto disk and to the running host, in that order.
// Beside them the host-off error that several security commands share.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/result.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::app {
struct AppState;
}

namespace pontra::commands {

class Registry;
struct ControlCells;

// What the password command reaches outward; tests replace members and put the old value back afterwards.
struct UnattendedDeps {
  std::function<crypto::Expected<std::string>(std::string_view password)> hash_password;
};
UnattendedDeps& unattended_deps();

// "err.host_off": the command needs the host service and none runs (or it ended before answering).
Error host_off_error();

// Sets (a password of at least 8 characters) or clears (none or "") the unattended password. Blocking: hashes
// with Argon2 and saves. `password` is wiped before the call returns.
// Errors: "perm.local_only", "err.access_after_session", "err.password_short", "err.unknown" (no hash came out).
Result<void> set_password(app::AppState& state, std::optional<std::string> password, const ControlCells& cells,
                          const util::Clock& clock);

// Replaces the allow list with the parsed entries; the answer is the settings view afterwards. Blocking: saves.
// Errors: "perm.local_only", "err.allow_entry", "err.access_after_session".
Result<std::string> set_unattended_allow(app::AppState& state, const std::vector<std::string>& list,
                                         const ControlCells& cells, const util::Clock& clock);

// `set_password` and `set_unattended_allow`, into `reg`.
void register_unattended_commands(Registry& reg);

}  // namespace pontra::commands
