#pragma once

// The viewer's trust and key-exchange commands: the viewer's public key, its signed offer, the check of the host's
// signed answer against the pinned key, alias pins, trusted-device proofs (made by the host service, which checks
// the token) and the viewer's side of the password exchange. Each body is a plain function over the state record
// and the call's arguments.

#include <optional>
#include <string>
#include <string_view>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::app {
struct AppState;
}

namespace pontra::commands {

class Registry;

std::string host_verify(app::AppState& st, std::string_view target, std::string_view session, std::string_view answer,
                        const std::optional<json::Value>& sig, const std::optional<std::string>& server_pub);
std::string_view alias_check(app::AppState& st, std::string_view alias, std::string_view id);
Result<void> alias_pin(app::AppState& st, std::string_view alias, std::string_view id);
std::string viewer_pub(app::AppState& st);
json::Value sign_offer(app::AppState& st, std::string_view session, std::string_view sdp);
Result<void> host_repin(app::AppState& st, std::string_view target, std::string_view key);
bool pake_confirmed(app::AppState& st, std::string_view session, std::string_view confirm);
// Blocking: the exchange runs Argon2. The password's buffer is wiped once the exchange is done.
// The running host's proof for a trusted-device token ({"sig", "ts"}); none without a host, when it ended first or
// when it refused a token not of the service's form.
rt::Awaitable<std::optional<json::Value>> trusted_proof(app::AppState& st, std::string token);
Result<json::Value> pake_respond(app::AppState& st, std::string password, const json::Value& host,
                                 std::string_view session, std::string_view fp_offer, std::string_view fp_answer);

// The nine commands, into `reg`.
void register_trust_commands(Registry& reg);

}  // namespace pontra::commands
