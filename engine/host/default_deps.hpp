#pragma once

// The production wiring of the host service's outward calls: the signalling client, the checks of the service's
// signed statements and the service's HTTP API, all over the same trust anchors. Used by the command line and the
// desktop application alike.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/account/api_base.hpp"
#include "engine/host/deps.hpp"
#include "engine/net/tls.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::host {

struct DefaultHostOptions {
  std::optional<std::filesystem::path> data_dir;  // the per-user data directory
  account::ServiceAddresses service_addresses;    // the two built-in signalling addresses
  // What the signalling client and the API calls trust; the built-in public authorities when empty.
  net::TrustAnchors anchors;
  std::string app_version = "0.1.0";
  // The cell of the latest remote input, shared with whoever else reads it (the shell's guards); unset, the host
  // gets a cell of its own.
  std::shared_ptr<std::atomic<std::uint64_t>> last_remote_input;
};

// Deps for a host on `runtime` with the system clock, a one-second tick and the process's one Linux platform object
// (for the sessions and the host's own platform calls). Sessions are not wired here: the caller that admits
// viewers sets `spawn_session`.
HostDeps default_host_deps(rt::Runtime& runtime, DefaultHostOptions options);

// The STUN round trip of a relay's STUN address, none without an answer: the production `ping_relay`.
rt::Awaitable<std::optional<std::chrono::milliseconds>> relay_round_trip(signal::RelayInfo relay);

// The service HTTP API calls of `default_host_deps` on their own, over `anchors`.
ApiCalls default_api_calls(const net::TrustAnchors& anchors);

}  // namespace pontra::host
