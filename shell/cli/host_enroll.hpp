#pragma once

// The command line's registration through a short-lived host service in this process: the host registers with
// the signalling server, the first "registered" event gives the device ID, and with a token the host binds the
// computer to the token's account before it is stopped again.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/host/event.hpp"
#include "engine/host/handle.hpp"
#include "engine/host/service.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "shell/cli/cli.hpp"
#include "shell/config/config.hpp"

namespace pontra::cli {

// Starts the host service on `runtime` with the given start settings and event sender.
using StartCliHost =
    std::function<host::HostHandle(rt::Runtime& runtime, host::HostStartArgs args, rt::Sender<host::HostEvent>)>;

struct CliEnrollLimits {
  std::chrono::milliseconds registration = std::chrono::seconds(60);
  // The host's own service call ends within its HTTP deadline; this only guards against a reply that never comes.
  std::chrono::milliseconds pin = std::chrono::seconds(120);
  std::chrono::milliseconds settle = std::chrono::milliseconds(300);  // after the stop request
};

// The device ID, or (1, message) when registration failed or the host ended, or (4, message) for a refused
// binding. `signal_url` is the address already chosen for `config.signal_url`.
EnrollOutcome cli_enroll_through_host(const config::Config& config, const std::filesystem::path& dir,
                                      const std::optional<std::string>& token, const std::string& signal_url,
                                      const StartCliHost& start, const CliEnrollLimits& limits = {});

}  // namespace pontra::cli
