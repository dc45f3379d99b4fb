#pragma once

// The task that keeps a router's UDP port mapping to the host's port alive: it finds the gateway, maps one of five
// external ports, takes over its own stale mappings, renews the lease on every cycle, tells the application what
// happened (host event `network`) and removes what it created once its stop channel changes. At most one task talks
// to the router at a time: each waits for the end of the one before it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/net_traversal/igd.hpp"
#include "engine/net_traversal/upnp_state.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/watch.hpp"
#include "engine/util/result.hpp"

namespace pontra::net_traversal {

// The router's answers and the waits between cycles; the defaults are the production values.
struct UpnpTaskParams {
  IgdParams igd;
  rt::Duration mapped_wait = std::chrono::seconds(1800);  // after `mapped` or `double_nat`
  rt::Duration retry_wait = std::chrono::seconds(300);    // after `no_router` or `failed`
};

inline constexpr std::uint32_t kUpnpLease = 3600;
inline constexpr std::uint32_t kFaultOnlyPermanentLeases = 725;
inline constexpr std::uint32_t kFaultConflict = 718;

// Where the host event `network` goes; an empty sink drops it.
using NetworkSink = std::function<void(NetworkEvent)>;

// The default UDP port of this device, from a one-way digest of its key: always within 20000 to 59999.
std::uint16_t upnp_external_port(std::string_view device_key);
// The eight lower-case hex digits that mark this device's mappings on the router, from another one-way digest of
// its key, so they are recognised again after a restart.
std::string upnp_mapping_tag(std::string_view device_key);

// Sends the `network` event for `status` of local port `port`.
void upnp_emit_status(const NetworkSink& events, std::uint16_t port, const UpnpStatus& status);

// AddPortMapping of `external` to `internal` with the 3600 s lease, and once more as permanent when the router
// takes only permanent leases (unless `stop` already holds true).
rt::Awaitable<Result<void, SoapFault>> igd_map_port(const IgdService& service, std::uint16_t external,
                                                    std::uint16_t internal, const rt::WatchReceiver<bool>& stop,
                                                    rt::Duration limit);

// The mapping task for local port `port` (never 0). It first waits for `previous` (the end of the task before it),
// and ends once `stop` holds true, changes or loses its sender, after deleting its mappings.
rt::Awaitable<void> upnp_mapping_task(std::optional<rt::Task> previous, std::string tag,
                                      std::shared_ptr<UpnpState> state, NetworkSink events, std::uint16_t port,
                                      rt::WatchReceiver<bool> stop, UpnpTaskParams params);

}  // namespace pontra::net_traversal
