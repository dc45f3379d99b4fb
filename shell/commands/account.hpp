#pragma once

// Binding this computer to the owner's account from the pages: pinning the account's key, confirming the binding
// with a token of the service, and removing it. Both bindings are refused while a viewer steers the input or a
// session is known; after a binding the access guard approves the new `account.json`, so that it is not taken
// for a change made outside the application.

#include <filesystem>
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

// The host's identity public key. Error: "err.host_off".
rt::Awaitable<Result<std::string>> host_identity_pub(app::AppState& state);

// Pins `account_pub` with its device certificate `cert` ({payload, sig}).
// Errors: the guard's key, "err.unknown" (no certificate), "err.host_off", "err.pin_failed" (the host refused).
rt::Awaitable<Result<void>> host_pin_account_key(app::AppState& state, std::string account_pub, json::Value cert,
                                                 const ControlCells& cells, const util::Clock& clock);

// Binds this computer to the account of `token` through the service at `api`.
// Errors: "err.unknown" (a malformed token), the guard's key, "err.host_off", or the host's failure text.
rt::Awaitable<Result<void>> host_confirm_account(app::AppState& state, std::string api, std::string token,
                                                 const ControlCells& cells, const util::Clock& clock);

// Asks the running host to drop the account binding; nothing without one. Never fails.
void host_unpin_account(app::AppState& state);

// {bound, pinned, logged_out, service_keys}: the binding in `account.json` of `data_dir`, and whether the build has
// service keys.
std::string account_status_json(const std::filesystem::path& data_dir, bool service_keys);

// Under the settings lock: `access.json` approves the current settings with the binding now in `account.json`.
void approve_account_access(app::AppState& state);

// The account commands, into `reg`.
void register_account_commands(Registry& reg);

}  // namespace pontra::commands
