#pragma once

// Remembered computers and blocked devices (blocking one by hand too), abuse reports, this computer's alias on the
// service, the refresh of the security view from the host and the system-service update this platform does not have.
// Thin layers over the host service's handle; the commands a controlled session could misuse are refused during remote
// input unless every session has full settings control.

#include <string>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::app {
class App;
struct AppState;
}  // namespace pontra::app

namespace pontra::commands {

class Registry;
struct ControlCells;

// Always an error: "help.svc_local_only" during remote input, else "err.unknown".
rt::Awaitable<Result<void>> service_update(app::App& app, const ControlCells& cells, const util::Clock& clock);

// {"status", "body"} of the service's answer; a 2xx answer with an "alias" text is cached.
// Errors: "err.host_off" (no host, no answer, not registered), "err.network".
rt::Awaitable<Result<std::string>> host_set_alias(app::AppState& state, std::string alias);

// The remembered computers and the blocked devices as JSON arrays; [] without a host, "channel closed" when the
// host ended before answering.
rt::Awaitable<Result<std::string>> trusted_list(app::AppState& state);
rt::Awaitable<Result<std::string>> blocked_list(app::AppState& state);

// Tells the running host to forget the remembered computer (or the invitation of an "invite:" ID); logs either way.
void trusted_revoke(app::AppState& state, const std::string& from_id);

// The host's `BlockResult` as JSON. Errors: "perm.remote_input", "host_closed".
rt::Awaitable<Result<std::string>> report_abuse(app::AppState& state, std::string session, std::string reason,
                                                std::string details, const ControlCells& cells,
                                                const util::Clock& clock);

// Errors: "blocked.local_only", "err.unblock_remote_control", "err.unknown".
rt::Awaitable<Result<void>> unblock_device(app::AppState& state, std::string from_id, const ControlCells& cells,
                                           const util::Clock& clock);

// Blocks a device picked from a list (a past session, a remembered computer) under the name the list showed; the
// host forgets it as a remembered computer and ends its sessions. Errors: "err.block_id" (not a device ID),
// "perm.remote_input", "err.host_off" (no host, or it ended first), "err.unknown".
rt::Awaitable<Result<void>> block_device(app::AppState& state, std::string from_id, std::string name,
                                         const ControlCells& cells, const util::Clock& clock);

// The host's security settings: its answer about the unattended password becomes the state's security view,
// which the settings view then reports. The settings view, also when no host runs or it ended first.
rt::Awaitable<std::string> security_sync(app::AppState& state);

// The device-list and service commands, into `reg`.
void register_device_commands(Registry& reg);

}  // namespace pontra::commands
