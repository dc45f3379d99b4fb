#pragma once

// Starting the host service: one long-lived task that owns the host state and waits on four inputs (shell
// commands, signalling events, session messages and a one-second tick), handling one at a time.

#include <optional>
#include <string>
#include <string_view>

#include "engine/host/deps.hpp"
#include "engine/host/event.hpp"
#include "engine/host/handle.hpp"
#include "engine/host/state.hpp"
#include "engine/net_traversal/upnp_task.hpp"
#include "engine/rt/channel.hpp"

namespace pontra::host {

struct HostStartArgs {
  std::string signal_url;  // a "wss://" address already chosen by the caller
  std::string device_key;  // secret: never log it
  std::string name;
  std::optional<std::string> device_id;
  std::optional<std::string> password_hash;
  bool force_relay = false;
};

// The ICE server sessions use when the registration gave none of its own.
inline constexpr std::string_view kDefaultStunServer = "stun:stun.l.google.com:19302";

// Starts the service with the default ICE server list (unless `deps` names one) and returns its handle at once.
HostHandle host_start(HostStartArgs args, rt::Sender<HostEvent> events, HostDeps deps);
// Creates the command channel, the stop notification and the service cell, spawns the service task detached and
// returns the handle without waiting for the task's start-up.
HostHandle host_spawn(HostStartArgs args, rt::Sender<HostEvent> events, HostDeps deps);

// The start-up steps that need no channel of the task: shared cells, missing permissions, identity key, password,
// journal folder, UPnP port and the blocked-device list. Nothing here waits or fails the start.
void host_prepare(HostState& s, const HostStartArgs& args);

using net_traversal::upnp_external_port;

}  // namespace pontra::host
