#pragma once

// The three security switches of the running host service (own devices without the password, the camera in
// unattended sessions, files from this computer to own devices). They change the running host only; the next host
// start sends the stored settings again. Refused while a viewer steers the input, and switching one on must pass
// the local-change guard.

#include <string>
#include <string_view>
#include <vector>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::app {
class App;
}

namespace pontra::commands {

class Registry;
struct ControlCells;

// Null on success; "perm.local_only", "err.access_after_session", "err.unknown" or "err.host_off".
rt::Awaitable<Result<void>> service_setting(app::App& app, std::string kind, bool on, bool elevate,
                                            const ControlCells& cells, const util::Clock& clock);

// Blocking: the elevated run of a service setting, "--admin" followed by `args`. No elevated helper exists on
// this platform: nothing starts and the answer is "err.unknown".
Result<void> elevated_run(const std::vector<std::string>& args);

void register_service_security_commands(Registry& reg);

}  // namespace pontra::commands
