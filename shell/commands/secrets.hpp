#pragma once

// The pages' secret commands: `secret_get`, `secret_set` and `secret_del` over the keyring and the encrypted
// secrets file. Password names ("acc_pw_", "unatt_pw_") and writes of "account" pass the sign-in guard first; the
// account may still be written during remote input when the new value keeps the stored e-mail. Values are never
// logged. The bodies block (a keyring step may take 1.2 s), so the commands run them on the blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"
#include "shell/secrets/keyring.hpp"

namespace pontra::app {
struct AppState;
}

namespace pontra::commands {

class Registry;
struct ControlCells;

// This process's place for the secrets of `st`: its data directory, the application identifier, this machine
// and user, and the session bus of the process.
secrets::SecretPlace secret_place(const app::AppState& st);

// The "email" string of an account value, when it is a JSON object holding one.
std::optional<std::string> account_email(std::string_view value);

Result<std::optional<std::string>> secret_get(app::AppState& st, const ControlCells& cells, const util::Clock& clock,
                                              const secrets::SecretPlace& place, std::string_view name);
Result<void> secret_set(app::AppState& st, const ControlCells& cells, const util::Clock& clock,
                        const secrets::SecretPlace& place, std::string_view name, const std::string& value);
Result<void> secret_del(const secrets::SecretPlace& place, std::string_view name);

// The three commands, into `reg`.
void register_secret_commands(Registry& reg);

}  // namespace pontra::commands
