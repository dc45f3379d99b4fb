#pragma once

// Invitations and quick help from this computer's pages: an invitation registered with or revoked from the host
// service, a quick-help ticket that lets a technician in without the consent window, the service's invitation and
// help API called through the host service (which signs the request as this device), and the switch from the help
// pop-up to the help queue. The host service keeps every invitation and ticket; these bodies only check what the
// shell alone can check and hand the rest over.

#include <cstdint>
#include <string>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::app {
struct AppState;
}

namespace pontra::commands {

class Registry;
struct ControlCells;

// The longest validity a quick-help ticket gets, in seconds.
inline constexpr std::uint64_t kHelpTicketMaxSecs = 7'200;

// "bad_request: …" for a record that does not read; "perm.local_only" for an unattended invitation during remote
// input without full control; "no_host" without a host service.
Result<void> register_invite(app::AppState& state, const json::Value& invite, const ControlCells& cells,
                             const util::Clock& clock);
void forget_invite(app::AppState& state, const std::string& id);
// Checks in the order arguments, remote input, host, server feature; then the host service's answer.
rt::Awaitable<Result<void>> help_ticket(app::AppState& state, std::string request_id, std::uint64_t ttl_secs,
                                        const ControlCells& cells, const util::Clock& clock);
// {"status", "body"} of the service's answer (any HTTP status), or the host service's failure text.
rt::Awaitable<Result<std::string>> invite_api(app::AppState& state, std::string method, std::string path,
                                              std::optional<json::Value> body);

// register_invite, forget_invite, help_ticket, invite_api, help_popup_open and help_popup_close.
void register_invite_commands(Registry& reg);

}  // namespace pontra::commands
