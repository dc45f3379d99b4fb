#pragma once

// Round trips to relays: a STUN Binding Request (the bare 20-byte header) over UDP, at most three per relay within
// 1.5 s, each waited for up to 500 ms; the smallest measured round trip counts. All relays of a list are probed at
// once. A probe never fails: every problem ends as a ping without a round trip, and nothing is logged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/rt/task.hpp"
#include "engine/signal/records.hpp"
#include "engine/util/result.hpp"

namespace pontra::net_traversal {

struct RelayPing {
  std::string id;
  std::optional<std::uint32_t> rtt_ms;  // none: no usable answer
  bool operator==(const RelayPing&) const = default;
};

inline constexpr std::chrono::milliseconds kProbeBudget{1500};
inline constexpr int kProbeRequests = 3;

// A UDP socket on the caller's executor, connected to the first IPv4 address that "host:port" resolves to (else the
// first address).
rt::Awaitable<Result<boost::asio::ip::udp::socket>> relay_probe_socket(std::string host_port);

// Probes one relay; no address gives no round trip at once.
rt::Awaitable<RelayPing> stun_ping(std::string id, std::optional<std::string> host_port);

// A probe running as its own task; its ping is read with `relay_ping_result`.
struct RelayPingTask {
  rt::Task task;
  std::shared_ptr<std::optional<RelayPing>> result;
};

// Starts one probe per relay (its STUN address from its URLs) on `ex`; the handles are in relay order.
std::vector<RelayPingTask> spawn_relay_pings(const rt::Executor& ex, const std::vector<signal::RelayInfo>& relays);
// Waits for the probe; none when it ended without a ping (cancelled or failed).
rt::Awaitable<std::optional<RelayPing>> relay_ping_result(RelayPingTask handle);

}  // namespace pontra::net_traversal
