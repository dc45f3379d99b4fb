#pragma once

// Starting and restarting the host service from the settings: the new host gets the paths of its stored lists and
// every host-side setting before its handle goes into `AppState`, the previous host is then told to stop, and one
// task per host carries its events to the host-event handler. Beside it the host-related state operations that
// several commands share: the swap of the handle, the protected-screen guard of destroyed windows, the cached
// alias and the check of a signed banking-site list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host/handle.hpp"
#include "engine/net/tls.hpp"
#include "engine/rt/channel.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"
#include "shell/config/signal_url.hpp"
#include "shell/core/app.hpp"

namespace pontra::commands {

// The production wiring: the engine's host service with the production dependencies (data directory, built-in
// signalling addresses, `anchors`, version, the shared remote-input cell, the platform), the codec library, the
// primary-or-fallback choice of the signalling address (`choice`; it probes, so off the caller's thread) and the
// banking-list steps. `stun_servers`, when not empty, replace the built-in STUN server the host offers when the
// service names none.
app::HostWiring default_host_wiring(net::TrustAnchors anchors = {}, std::vector<std::string> stun_servers = {},
                                    config::SignalChoice choice = {});

// Starts a host service from the current settings and makes it the running one; a host that ran before is told to
// stop without waiting for it. Starts run one at a time. The signalling address is chosen once per start; a choice
// that blocks (`HostWiring::choice_blocks`) runs on the blocking pool, the status is "connecting" meanwhile and the
// host starts on the runtime once it is made, unless the configured address changed in the meantime. Callable from
// the main thread and from a task; without a state, a runtime or a starter nothing happens. Reports nothing:
// failures of the host arrive as its events.
void start_host(app::App& app);

// Checks a parsed signed list with the running host: an object whose "payload", "sig" and "kid" are texts
// ("format" otherwise), handed to `HostHandle::set_finance_list`. The list version, or the check's code.
Result<std::uint64_t> verify_signed_list(const host::HostHandle& host, const json::Value& document,
                                         const app::HostWiring& wiring);

// Puts `next` into `host` and returns what was there. While a protected-screen guard is on the old host's guard
// is switched off and the new one's on, so the guard follows the running host.
std::optional<host::HostHandle> replace_host_handle(app::AppState& state, std::optional<host::HostHandle> next);

// A window was destroyed: its guard holders go, and the guard is switched off when they were the last ones.
void release_window_guards(app::App& app, std::string_view label);

// The host's alias changed; kept only while the host is online.
void set_cached_alias(app::AppState& state, std::string alias);

// Hands every event of one host, in arrival order, to the event handler, each after the previous one is handled;
// ends when the host's event channel closes. A handler that throws is logged as a panic and the next event
// follows.
rt::Awaitable<void> host_event_task(app::App& app, rt::Receiver<host::HostEvent> events);

}  // namespace pontra::commands
