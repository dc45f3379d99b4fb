#pragma once

// The application's host wiring for tests that drive the real host service with the default host deps against
// local signalling servers, and its stop.

#include <functional>
#include <string>

#include "engine/account/api_base.hpp"
#include "engine/host/deps.hpp"
#include "shell/core/app.hpp"
#include "shell/core/guards.hpp"

namespace pontra::test {

// Starts hosts with the default deps for the signalling `addresses` and the trust anchors in `ca_pem`, reading
// `cells`' remote input and without a platform; `adjust` changes the deps last. Host events take the
// application's own way.
void wire_default_host(app::App& app, const commands::ControlCells& cells, account::ServiceAddresses addresses,
                       std::string ca_pem, std::function<void(host::HostDeps&)> adjust = {});

// Stops the running host (it must end within 15 s), then the application's runtime.
void stop_wired_host(app::App& app);

}  // namespace pontra::test
